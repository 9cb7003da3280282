#pragma once
// The Prometheus text format (version 0.0.4) as the metrics file is written
// in it: UTF-8 without a byte-order mark, LF line ends, `# HELP` and
// `# TYPE` before each family's samples, a newline after the last line, no
// timestamps. Readers reject a file with any of these wrong, so every byte
// of it is made here.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbilet {

// A label value between its double quotes: bytes that are not UTF-8 become
// U+FFFD (a reader refuses the whole file over one), and backslash, double
// quote and line feed are escaped as `\\`, `\"` and `\n`.
std::string labelValue(std::string_view text);

// Commands longer than this many bytes are cut in their label.
inline constexpr std::size_t commandLabelLimit = 300;

// A command as its label gives it: whole up to commandLabelLimit bytes;
// longer, cut at a character boundary at or before the limit and followed by
// " ... (N bytes, #xxxxxxxx)", N the whole command's length and the last part
// a digest of it, so that two long commands that begin alike stay two series
// rather than clash (a reader refuses a file with a series twice).
std::string commandLabelText(std::string_view command);

// A sample value: a whole number below 2^53 as an integer, any other in the
// shortest form that reads back as the same double. Callers never give NaN or
// an infinity.
std::string sampleValue(double value);

enum class MetricType { counter, gauge };

// Builds the text of a file family by family.
class Exposition {
 public:
  // Starts a family: its `# HELP` and `# TYPE` lines. The help text is the
  // program's own and has no line feed or backslash.
  void family(std::string_view name, std::string_view help, MetricType type);
  // One sample; `labels` is empty or a whole `{...}` block already escaped.
  void sample(std::string_view name, std::string_view labels, double value);

  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace orbilet
