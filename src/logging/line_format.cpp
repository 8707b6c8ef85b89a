// The line layout of the structured log, kept apart from the writing.
#include "logging/logger.h"

#include "base/json_writer.h"
#include "base/time_text.h"

namespace zarquel {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which is then logged as INFO.
  return "INFO";
}

// Writes the surrounding quotes too, so callers add none around keys or values.
void appendText(std::string& line, std::string_view text) { json::appendString(line, text, json::Escaping::logLine); }

}  // namespace

std::string formatLine(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                       Attrs attrs) {
  std::string line;
  appendLine(line, time, level, message, attrs);
  return line;
}

// Appends without clearing `line`, so what it already holds stays in front.
void appendLine(std::string& line, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                Attrs attrs) {
  line += "{\"time\":";
  appendText(line, formatTimeText(time));
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  appendText(line, message);
  // Attributes keep their given order and repeated keys are not merged; an integer 3 under key n
  // adds ,"n":3 with the number unquoted.
  for (const Attr& attr : attrs) {
    line += ',';
    appendText(line, attr.key());
    line += ':';
    // A new kind needs a case here, or its key would be left without a value.
    switch (attr.kind()) {
      case Attr::Kind::integer: line += std::to_string(attr.integer()); break;
      case Attr::Kind::text: appendText(line, attr.text()); break;
      case Attr::Kind::error: appendText(line, attr.error().message()); break;
    }
  }
  line += "}\n";
}

}  // namespace zarquel
