/*
 * Turns each formatted message into bytes and hands them to the installed output in one Write.
 * PrintMessageUnchecked drives FormatTo with a ByteSink that encodes units as they arrive, making
 * the format's line feeds CR LF and a substituted text's controls "?". In UTF-8 the sink holds a
 * high surrogate until the next unit shows whether it completes a pair. The sink's destructor
 * flushes, so the bytes are complete only once its scope closes.
 */
#include "text/output.h"

#include <cstdarg>
#include <cstdint>
#include <string>

#include "text/format_engine.h"
#include "text/utf8.h"

namespace {

StdioOutput g_stdout(stdout, true);
MessageOutput* g_output = &g_stdout;
OutputCharset g_charset = OutputCharset::Latin1;

bool IsHighSurrogate(WideChar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(WideChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

class ByteSink {
 public:
  ByteSink(std::string& bytes, OutputCharset charset) : m_Bytes(bytes), m_Charset(charset) {}
  ~ByteSink() { Flush(); }

  bool Put(WideChar unit) {
    if (unit == '\n') {
      Flush();
      // Flushing first puts the "?" of a pending high half before the line break, not after it.
      m_Bytes.append("\r\n", 2);
      return true;
    }
    return Encode(unit);
  }
  // C0 and C1 controls and DEL: U+009B alone starts a terminal command.
  bool PutSubstituted(WideChar unit) {
    return Encode(unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) ? WideChar{'?'} : unit);
  }
  // A pair never joins across the edge of a substituted text.
  void BeginText() { Flush(); }
  void EndText() { Flush(); }

 private:
  bool Encode(WideChar unit) {
    if (m_Charset == OutputCharset::Latin1) {
      m_Bytes.push_back(static_cast<std::uint32_t>(unit) <= 0xFF
                            ? static_cast<char>(static_cast<unsigned char>(unit))
                            : '?');
      return true;
    }
    // 0xD83C then 0xDFB5 gives 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5, four bytes.
    if (m_High != 0 && IsLowSurrogate(unit)) {
      Append(0x10000 + ((static_cast<std::uint32_t>(m_High) - 0xD800) << 10) +
             (static_cast<std::uint32_t>(unit) - 0xDC00));
      m_High = 0;
      return true;
    }
    // A unit that does not complete a pair turns a held high half into "?" first.
    Flush();
    if (IsHighSurrogate(unit)) {
      m_High = unit;
    } else if (IsLowSurrogate(unit)) {
      m_Bytes.push_back('?');
    } else {
      Append(unit);
    }
    return true;
  }

  // A high half that no low half followed.
  void Flush() {
    if (m_High != 0) m_Bytes.push_back('?');
    m_High = 0;
  }

  void Append(std::uint32_t point) { AppendUtf8(point, m_Bytes); }

  std::string& m_Bytes;
  OutputCharset m_Charset;
  WideChar m_High = 0;
};

}  // namespace

void StdioOutput::Write(const char* bytes, std::size_t count) {
  std::fwrite(bytes, 1, count, m_Stream);
  if (m_FlushEachMessage) std::fflush(m_Stream);
}

void SetOutputCharset(OutputCharset charset) { g_charset = charset; }

MessageOutput* SetMessageOutput(MessageOutput* output) {
  MessageOutput* previous = g_output;
  // Null restores the stdout default, so g_output is never null when a message is written.
  g_output = output != nullptr ? output : &g_stdout;
  return previous;
}

void PrintMessageUnchecked(const WideChar* format, ...) {
  // Kept between calls so that a run of messages allocates once.
  static std::string bytes;
  bytes.clear();
  {
    // The inner scope ends before Write, so the destructor's Flush can still add a trailing "?".
    ByteSink sink(bytes, g_charset);
    va_list args;
    va_start(args, format);
    FormatTo(sink, format, args);
    va_end(args);
  }
  g_output->Write(bytes.data(), bytes.size());
}
