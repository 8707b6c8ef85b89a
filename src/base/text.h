// Text from more than one source: the program's own words and what a peer
// sent, each byte kept as it came with its origin and the forms it is
// written in, so that a secret a peer echoes is found in the raw bytes and
// hidden there, and only there, when the text is written out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarquel {

// Text made of the program's own words and of text that came from a peer
// (an answer's field, a Location, bytes a decoder quotes). Every byte is kept
// as it came, with where it came from and the form it is written in (as it
// is, escaped for a request target, between quotes): a secret is found in the
// bytes as the peer sent them, and only then is each form applied.
class Text {
 public:
  // One form: the written form of a run of bytes, appended to `out`. A form
  // treats each byte alike wherever the run is cut.
  using Form = void (*)(std::string_view bytes, std::string& out);

  Text() = default;
  // The program's own words.
  explicit Text(std::string own) { this->own(own); }
  explicit Text(const char* own) { this->own(own); }

  [[nodiscard]] static Text fromPeer(std::string_view text) { return Text().peer(text); }

  Text& own(std::string_view text);
  Text& peer(std::string_view text);
  Text& append(const Text& other);

  // Writes the bytes [begin, end) in `form`, on top of the forms they have:
  // the form given last is applied last.
  Text& writtenAs(Form form, std::size_t begin = 0, std::size_t end = std::string::npos);

  // The bytes as they came, no form applied.
  [[nodiscard]] const std::string& raw() const noexcept { return raw_; }
  // The text as written out, nothing hidden.
  [[nodiscard]] std::string str() const { return shown({}); }
  [[nodiscard]] bool empty() const noexcept { return raw_.empty(); }

  // The bytes [begin, end) of raw(), each keeping its origin and forms.
  [[nodiscard]] Text slice(std::size_t begin, std::size_t end = std::string::npos) const;

  // The runs of bytes of one origin, in order: [begin, end) of raw() and
  // whether they came from a peer.
  struct Part {
    std::size_t begin;
    std::size_t end;
    bool peer;
  };
  [[nodiscard]] std::vector<Part> parts() const;
  [[nodiscard]] bool peerAt(std::size_t at) const;

  // The text as written out, with every occurrence of a secret that holds a
  // byte of peer text shown as "***", in place of its peer bytes. A secret is
  // looked for in the bytes as they came, and in peer text also with its
  // percent escapes decoded (a URL's "%74ok" is "tok"); the program's own
  // words are never hidden.
  [[nodiscard]] std::string shown(const std::vector<std::string>& secrets) const;

  friend bool operator==(const Text&, const Text&) = default;

 private:
  // Bytes of one origin and the same forms: the raw bytes from the end of
  // the piece before to `end`.
  struct Piece {
    std::size_t end;
    bool peer;
    std::vector<Form> forms;  // applied first to last
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  void add(std::string_view bytes, bool peer, const std::vector<Form>& forms);

  std::string raw_;
  std::vector<Piece> pieces_;  // neighbours differ in origin or forms
};

}  // namespace zarquel
