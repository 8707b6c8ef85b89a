#include "cloudflare/api.h"

#include "base/text.h"

namespace zarquel::cloudflare {

Result<http::Request> newAPIRequest(const Context& ctx, std::string method, std::string_view path,
                                    std::string_view apiToken, std::optional<std::string> body) {
  std::string url(kAPIBase);
  url.append(path);
  http::Request request = ZQ_TRY("creating request", http::newRequest(std::move(method), std::move(url), ctx));
  request.headers.push_back({"Authorization", "Bearer " + std::string(apiToken)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.maxBodyBytes = kMaxAnswerBytes;
  return request;
}

Error hideToken(const Error& cause, std::string_view apiToken) {
  std::string text = cause.message();
  if (!replaceAll(text, apiToken, "***")) return cause;
  return Error(std::move(text));
}

Result<std::string> sendAPIRequest(const http::Sender& client, const http::Request& request) {
  http::Response response = ZQ_TRY("executing request", client.send(request));
  return ZQ_TRY("reading response", std::move(response.body));
}

}  // namespace zarquel::cloudflare
