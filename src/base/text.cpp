#include "base/text.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace zarquel {

namespace {

constexpr std::string_view kHidden = "***";

}  // namespace

void Text::add(std::string_view bytes, bool peer, const std::vector<Form>& forms) {
  if (bytes.empty()) return;
  raw_.append(bytes);
  if (!pieces_.empty() && pieces_.back().peer == peer && pieces_.back().forms == forms) {
    pieces_.back().end = raw_.size();
  } else {
    pieces_.push_back({raw_.size(), peer, forms});
  }
}

Text& Text::own(std::string_view text) {
  add(text, false, {});
  return *this;
}

Text& Text::peer(std::string_view text) {
  add(text, true, {});
  return *this;
}

Text& Text::append(const Text& other) {
  std::size_t begin = 0;
  for (const Piece& piece : other.pieces_) {
    add(std::string_view(other.raw_).substr(begin, piece.end - begin), piece.peer, piece.forms);
    begin = piece.end;
  }
  return *this;
}

Text Text::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, raw_.size());
  Text out;
  std::size_t at = 0;
  for (const Piece& piece : pieces_) {
    const std::size_t from = std::max(at, begin);
    const std::size_t to = std::min(piece.end, end);
    if (from < to) out.add(std::string_view(raw_).substr(from, to - from), piece.peer, piece.forms);
    at = piece.end;
  }
  return out;
}

Text& Text::writtenAs(Form form, std::size_t begin, std::size_t end) {
  end = std::min(end, raw_.size());
  if (begin >= end) return *this;
  Text out;
  std::size_t at = 0;
  for (const Piece& piece : pieces_) {
    // The piece in up to three cuts: before, inside and after [begin, end).
    const std::size_t cuts[] = {at, std::clamp(begin, at, piece.end), std::clamp(end, at, piece.end), piece.end};
    for (int i = 0; i < 3; ++i) {
      std::vector<Form> forms = piece.forms;
      if (i == 1) forms.push_back(form);
      out.add(std::string_view(raw_).substr(cuts[i], cuts[i + 1] - cuts[i]), piece.peer, forms);
    }
    at = piece.end;
  }
  return *this = std::move(out);
}

std::vector<Text::Part> Text::parts() const {
  std::vector<Part> out;
  std::size_t at = 0;
  for (const Piece& piece : pieces_) {
    if (!out.empty() && out.back().peer == piece.peer) {
      out.back().end = piece.end;
    } else {
      out.push_back({at, piece.end, piece.peer});
    }
    at = piece.end;
  }
  return out;
}

bool Text::peerAt(std::size_t at) const {
  for (const Piece& piece : pieces_) {
    if (at < piece.end) return piece.peer;
  }
  return false;
}

namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [first, second) of a text's raw bytes

// Every occurrence of `secret` in `text`, overlapping ones too: one that
// begins in the program's words must not leave a peer's that it overlaps.
std::vector<Span> occurrences(std::string_view text, std::string_view secret) {
  std::vector<Span> out;
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    out.emplace_back(at, at + secret.size());
  }
  return out;
}

// The occurrences of `secret` in `run` read with its percent escapes
// decoded, as spans of `run` itself: an escape is hidden whole.
std::vector<Span> decodedOccurrences(std::string_view run, std::string_view secret) {
  if (run.find('%') == std::string_view::npos) return {};
  std::string decoded;
  std::vector<Span> from;  // the bytes of `run` each decoded byte stands for
  for (std::size_t i = 0; i < run.size();) {
    const int high = run[i] == '%' && i + 2 < run.size() ? hexDigitValue(run[i + 1]) : -1;
    const int low = high >= 0 ? hexDigitValue(run[i + 2]) : -1;
    const std::size_t length = low >= 0 ? 3 : 1;
    decoded.push_back(low >= 0 ? static_cast<char>(high * 16 + low) : run[i]);
    from.emplace_back(i, i + length);
    i += length;
  }
  std::vector<Span> out;
  for (const Span& hit : occurrences(decoded, secret)) {
    out.emplace_back(from[hit.first].first, from[hit.second - 1].second);
  }
  return out;
}

}  // namespace

std::string Text::shown(const std::vector<std::string>& secrets) const {
  // What is hidden: the peer bytes of each occurrence of a secret, as spans
  // of raw_ in order, overlapping ones joined. Occurrences side by side stay
  // apart, each shown as "***".
  std::vector<Span> hidden;
  const std::vector<Part> runs = parts();
  const auto hide = [&](std::size_t begin, std::size_t end) {
    for (const Part& run : runs) {
      const std::size_t from = std::max(begin, run.begin);
      const std::size_t to = std::min(end, run.end);
      if (run.peer && from < to) hidden.emplace_back(from, to);
    }
  };
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const Span& hit : occurrences(raw_, secret)) hide(hit.first, hit.second);
    for (const Part& run : runs) {
      if (!run.peer) continue;
      const std::string_view bytes = std::string_view(raw_).substr(run.begin, run.end - run.begin);
      for (const Span& hit : decodedOccurrences(bytes, secret)) hide(run.begin + hit.first, run.begin + hit.second);
    }
  }
  std::sort(hidden.begin(), hidden.end());
  std::vector<Span> joined;
  for (const Span& span : hidden) {
    if (!joined.empty() && span.first < joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }

  // Written out: each stretch of bytes with the same forms is formed as one,
  // so that a form sees a character whole across a change of origin; what
  // is hidden is "***" in every form.
  std::string out;
  out.reserve(raw_.size());
  const auto write = [&](std::size_t begin, std::size_t end, const std::vector<Form>& forms) {
    std::string bytes = raw_.substr(begin, end - begin);
    for (const Form form : forms) {
      std::string formed;
      form(bytes, formed);
      bytes = std::move(formed);
    }
    out.append(bytes);
  };
  auto next = joined.begin();
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces_.size();) {
    std::size_t end = pieces_[i].end;
    const std::vector<Form>& forms = pieces_[i].forms;
    for (++i; i < pieces_.size() && pieces_[i].forms == forms; ++i) end = pieces_[i].end;
    while (at < end) {
      if (next != joined.end() && next->first <= at) {
        if (next->first == at) out.append(kHidden);
        at = std::min(next->second, end);
        if (next->second <= at) ++next;
        continue;
      }
      const std::size_t stop = next != joined.end() ? std::min(next->first, end) : end;
      write(at, stop, forms);
      at = stop;
    }
  }
  return out;
}

}  // namespace zarquel
