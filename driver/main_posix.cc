// The process entry point on hosts other than Windows: the arguments arrive
// as UTF-8 and are handed on as UTF-16.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/entry.h"
#include "folder/folder_library.h"
#include "folder/folder_walk.h"
#include "ipod/ipod_database.h"
#include "ipod/ipod_library.h"
#include "library/kernel.h"
#include "text/output.h"
#include "text/utf8.h"

namespace {

// A terminal that shows UTF-8 would show Latin-1 bytes as damage. The locale
// is asked only this, and left as it was: no text rule follows it.
bool LocaleIsUtf8() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  const bool utf8 =
      std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

// The library the runtime creates the player's objects from, installed for
// as long as it lives: an iPod's mount point is the iPod's database; any
// other folder, its audio files.
std::unique_ptr<ComHost> InstallHostLibrary(const std::string& folder) {
  if (IsIpodMountPoint(folder)) return std::make_unique<CIpodLibrary>(folder);
  return std::make_unique<CFolderLibrary>();
}

int Main(int argc, char* argv[]) {
  std::vector<WideString> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8ToWide(argv[i]));
  std::vector<const WideChar*> wideArgv;
  wideArgv.reserve(arguments.size() + 1);
  for (const WideString& argument : arguments) wideArgv.push_back(argument.c_str());
  wideArgv.push_back(nullptr);

  // A console shows every message as it comes; a file or a pipe gets them in
  // large writes.
  const bool console = isatty(STDOUT_FILENO) != 0;
  static char buffer[1 << 16];
  if (!console) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  StdioOutput output(stdout, console);
  SetMessageOutput(&output);
  if (LocaleIsUtf8()) SetOutputCharset(OutputCharset::Utf8);

  const std::unique_ptr<ComHost> host = InstallHostLibrary(LibraryFolder());
  const int status =
      KestruneMain(argc, wideArgv.data(), [](std::uint32_t milliseconds) { Sleep(milliseconds); });
  SetMessageOutput(nullptr);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A file-size limit makes a write fail, to be refused with its reason;
  // the signal would end the run with every message still unwritten.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Every file is whole at any stop; only the run is cut short.
    std::fflush(stdout);
    std::fputs("kestrune: out of memory; the run stopped there\n", stderr);
    return 0;
  }
}
