// The one way the tool writes a message. Every message is formatted by the
// rules of text/format_engine.h and then turned into bytes: in ISO 8859-1,
// code units up to 0xFF as one byte of the same value and any other unit as
// "?"; in UTF-8, every character, and "?" for half a pair alone. Every line
// feed of a format is CR LF; a control character of a substituted text (a
// tag), which would break the line or reach a terminal as a command, is
// "?". The bytes of one message reach the output in one write, which tests
// can capture by installing their own MessageOutput.
#pragma once

#include <cstddef>
#include <cstdio>

#include "text/message_arguments.h"
#include "text/wide.h"

class MessageOutput {
 public:
  virtual ~MessageOutput() = default;
  // Failures are not reported: nobody could act on them.
  virtual void Write(const char* bytes, std::size_t count) = 0;
};

// A stdio stream; on a console each message is flushed at once, elsewhere the
// stream's buffer holds it until it fills or the process exits.
class StdioOutput : public MessageOutput {
 public:
  StdioOutput(std::FILE* stream, bool flushEachMessage)
      : m_Stream(stream), m_FlushEachMessage(flushEachMessage) {}
  void Write(const char* bytes, std::size_t count) override;

 private:
  std::FILE* m_Stream;
  bool m_FlushEachMessage;
};

// Installs `output` (null: the default, stdout flushed per message) and
// returns the one it replaces.
MessageOutput* SetMessageOutput(MessageOutput* output);

enum class OutputCharset { Latin1, Utf8 };

// Latin1 until set.
void SetOutputCharset(OutputCharset charset);

// Through PrintMessage, which checks the arguments' types.
void PrintMessageUnchecked(const WideChar* format, ...);

template <typename... Arguments>
void PrintMessage(const WideChar* format, Arguments... arguments) {
  static_assert((kIsMessageArgument<Arguments> && ...),
                "a message takes texts (WideChar pointers) and 32-bit integers only");
  PrintMessageUnchecked(format, AsMessageArgument(arguments)...);
}
