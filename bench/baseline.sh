#!/usr/bin/env bash
# The usual alternative to Zarquel, as people run it from cron: one pass of
# curl calls that asks an echo service for the address, then looks each record
# up, compares its content and patches it when it differs, and finally posts
# the change notification. Proxy and trust come from the environment, as for
# the program (HTTPS_PROXY, NO_PROXY; the curl command takes its CA bundle from
# CURL_CA_BUNDLE).
#
#   CF_API_TOKEN=... bench/baseline.sh ZONE_ID NAMES_FILE [WEBHOOK_URL]
#
# NAMES_FILE holds one record name a line. JSON answers are picked apart with
# bash's own pattern matching, so the only programs started are the curls.
set -uo pipefail
export TZ=UTC

zone=$1
names=$2
webhook=${3:-}
api=https://api.cloudflare.com/client/v4
auth="Authorization: Bearer ${CF_API_TOKEN:?CF_API_TOKEN is not set}"

ip=$(curl -fsS --max-time 30 https://api.ipify.org) || { echo "getting current IP failed" >&2; exit 1; }
ip=${ip//[[:space:]]/}
echo "current IP $ip"

status=0
while IFS= read -r name; do
  [[ -n $name ]] || continue
  answer=$(curl -fsS --max-time 30 -H "$auth" -H "Content-Type: application/json" \
    "$api/zones/$zone/dns_records?type=A&name=$name") || { echo "lookup of $name failed" >&2; status=1; continue; }
  if [[ ! $answer =~ \"id\":[[:space:]]*\"([^\"]*)\" ]]; then
    echo "no record for $name" >&2
    status=1
    continue
  fi
  id=${BASH_REMATCH[1]}
  content=
  [[ $answer =~ \"content\":[[:space:]]*\"([^\"]*)\" ]] && content=${BASH_REMATCH[1]}
  if [[ $content == "$ip" ]]; then
    echo "$name already up to date"
    continue
  fi
  body="{\"content\":\"$ip\",\"name\":\"$name\",\"proxied\":false,\"ttl\":300,\"type\":\"A\"}"
  if curl -fsS --max-time 30 -o /dev/null -X PATCH -H "$auth" -H "Content-Type: application/json" \
    --data "$body" "$api/zones/$zone/dns_records/$id"; then
    echo "updated $name"
  else
    echo "patch of $name failed" >&2
    status=1
  fi
done <"$names"

if [[ -n $webhook ]]; then
  printf -v time '%(%Y-%m-%dT%H:%M:%S)TZ' -1
  curl -sS --max-time 30 -o /dev/null -H "Content-Type: application/json" \
    --data "{\"event\":\"ip_changed\",\"new_ip\":\"$ip\",\"time\":\"$time\"}" "$webhook" || status=1
fi
exit "$status"
