// The walk of a library folder with every track read ahead of its turn: while
// the run handles one item, worker threads open and parse the next ones, so
// that a disk has several requests to reorder and parsing runs on the other
// cores. Items still come one at a time, in the walk's order, each with its
// tags as they were when it was read. The window ahead is bounded: 64 items,
// and 16 MiB of tags besides the item each thread is reading. The threads
// only read, and are gone when a walk ends.
//
// The first walk keeps what it read (tag_store.h); a later walk takes a track
// from there when one fstatat finds its file unchanged, and parses it only
// when it has changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "folder/audio_file.h"
#include "folder/folder_walk.h"
#include "folder/tag_store.h"

// Whether tags read at `readStart` from a file last changed at `changed`
// (nanoseconds since the epoch) may be kept for a later walk. A file changed
// shortly before it was read may change again within the same tick of its
// file system's clock (a second on ext3 and HFS+, two on FAT) unseen by its
// version; such a file is parsed again.
constexpr std::int64_t kSettleNanoseconds = std::int64_t{3} * 1000 * 1000 * 1000;
bool SettledBeforeRead(std::int64_t changed, std::int64_t readStart,
                       std::int64_t settleNanoseconds = kSettleNanoseconds);

// One item of the walk, read: a track's tags, or why it is not a track.
struct ReadItem {
  FolderItem item;  // `problem` says why when there are no tags
  std::optional<AudioTags> tags;
  FileVersion version;  // the file's when it was read
};

class CReadAhead {
 public:
  // At most `workers` helper threads; 0 reads each item in its turn, on the
  // caller's thread.
  explicit CReadAhead(unsigned workers = DefaultWorkers(),
                      std::int64_t settleNanoseconds = kSettleNanoseconds);
  ~CReadAhead();
  CReadAhead(const CReadAhead&) = delete;
  CReadAhead& operator=(const CReadAhead&) = delete;

  static unsigned DefaultWorkers();

  // Starts the walk over `root` again; false when it cannot be read.
  bool Start(const std::string& root);
  bool Reset() { return Start(m_Root); }
  // The walk's next item; false once every item has been given.
  bool Next(ReadItem& next);
  // After every write to a file whose version was `written`: an item of
  // that file read ahead before the write ended is read again in its turn.
  void NoteWrite(const FileVersion& written);
  // After the run waited for another that writes the library: every item
  // read ahead before is read again in its turn.
  void NoteOthersWrote();

  const std::vector<std::string>& Temporaries() const { return m_Walk.Temporaries(); }
  // Files parsed since the library was created, as against taken from the
  // store; and the most bytes of tags the window has held.
  std::size_t Parsed() const { return m_Parsed.load(); }
  std::size_t PeakHeldBytes() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PeakHeldBytes;
  }

 private:
  enum class State { Waiting, Reading, Done };
  struct Slot {
    ReadItem read;
    State state = State::Waiting;
    bool storable = false;  // the file had not just changed when it was read
    bool outOfMemory = false;
    std::uint64_t writesBefore = 0;
    std::size_t bytes = 0;  // counted in m_HeldBytes
  };
  struct Write {
    std::uint64_t number;
    FileVersion file;
    bool anyFile;  // another run wrote, who knows what
  };
  struct Outcome {
    std::optional<AudioTags> tags;
    std::string problem;
    FileVersion version;
    bool storable = false;
    bool outOfMemory = false;  // given to the run in the item's turn
  };

  void Fill();
  void Work();
  Slot& At(std::uint64_t number) { return m_Slots[static_cast<std::size_t>(number - m_First)]; }
  // Marks the next waiting slot as being read; its number.
  std::uint64_t Claim();
  bool CanClaim() const;
  void Unclaim(std::uint64_t number, FolderItem& item);
  void Finish(std::uint64_t number, FolderItem item, Outcome outcome);
  void Note(const Write& write);
  Outcome Read(const FolderItem& item, std::uint64_t number, bool mayUseStore) const;
  bool WrittenSince(const Slot& slot) const;
  void AddWorkers();
  void ReadAlone();
  void StopWorkers();

  unsigned m_MostWorkers;
  const std::int64_t m_SettleNanoseconds;
  std::string m_Root;
  CFolderWalk m_Walk;
  bool m_WalkEnded = false;
  CTagStore m_Store;
  bool m_StoreWhole = false;  // a whole walk filled it
  bool m_StoreLost = false;   // memory ran out while filling it

  // Shared with the workers, under m_Mutex.
  std::mutex m_Mutex;
  std::condition_variable m_Work, m_Finished;
  std::deque<Slot> m_Slots;
  std::uint64_t m_First = 0;     // the number of the slot at the front
  std::uint64_t m_NextRead = 0;  // no slot before it waits to be read
  std::size_t m_HeldBytes = 0;   // of the items read and not yet given
  std::size_t m_PeakHeldBytes = 0;
  bool m_UseStore = false;
  bool m_Stopping = false;
  std::atomic<bool> m_ShortOfMemory{false};  // a read ran out of memory
  unsigned m_IdleWorkers = 0;
  bool m_MainWaiting = false;
  std::uint64_t m_WriteCount = 0;
  std::deque<Write> m_Writes;  // the latest

  std::vector<std::thread> m_Workers;
  mutable std::atomic<std::size_t> m_Parsed{0};
  // Batches the helpers read, and those of them that had to read from the
  // disk, since the number of helpers was last judged.
  std::atomic<unsigned> m_Batches{0}, m_DiskBatches{0};
};
