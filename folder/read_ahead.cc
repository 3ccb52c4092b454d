#include "folder/read_ahead.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <utility>

namespace {

// Items and bytes of tags the window holds ahead of the run at most.
constexpr std::size_t kWindowItems = 64;
constexpr std::size_t kWindowBytes = 16 << 20;
// Items a helper takes at once.
constexpr std::size_t kBatch = 4;
// Batches read between two judgements of whether the files are in memory.
constexpr unsigned kBatchesJudged = 16;
// Writes remembered for the items read ahead; one an item at most, so more
// than a window's worth is never needed.
constexpr std::size_t kWritesKept = 4 * kWindowItems;

std::int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

unsigned Cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t BytesOf(const ReadItem& read) {
  std::size_t bytes = sizeof(ReadItem) + read.item.path.size() + read.item.problem.size();
  if (read.tags) {
    const AudioTags& t = *read.tags;
    bytes += sizeof(WideChar) * (t.artist.size() + t.albumArtist.size() + t.album.size() +
                                 t.sortAlbum.size() + t.name.size());
  }
  return bytes;
}

}  // namespace

bool SettledBeforeRead(std::int64_t changed, std::int64_t readStart,
                       std::int64_t settleNanoseconds) {
  return changed < readStart - settleNanoseconds;
}

CReadAhead::CReadAhead(unsigned workers, std::int64_t settleNanoseconds)
    : m_MostWorkers(workers), m_SettleNanoseconds(settleNanoseconds) {}

CReadAhead::~CReadAhead() { StopWorkers(); }

unsigned CReadAhead::DefaultWorkers() { return 8; }

bool CReadAhead::Start(const std::string& root) {
  StopWorkers();
  // Places count from the start of a whole walk: a store filled in part, or
  // over another folder, is filled again.
  if (root != m_Root) m_StoreLost = false;  // once lost, not filled again in the run
  if (root != m_Root || !m_StoreWhole) {
    m_Store = CTagStore();
    m_StoreWhole = false;
  }
  m_Root = root;
  m_Slots.clear();
  m_First = m_NextRead = 0;
  m_HeldBytes = 0;
  m_Writes.clear();
  m_WalkEnded = false;
  // The first whole walk keeps what it reads; every later one takes from it.
  m_UseStore = m_StoreWhole;
  return m_Walk.Start(root);
}

// One helper a core besides this thread's to begin with, which keeps the
// cores busy when the files are in memory. Helpers that wait on the disk
// cost no core, and more requests at once let a disk reorder them: each
// time one has had to read from it, another is added, up to the most.
void CReadAhead::AddWorkers() {
  unsigned wanted;
  if (m_Workers.empty()) {
    static const unsigned cores = Cores();
    wanted = std::max(1u, cores - 1);
  } else if (m_Batches.load(std::memory_order_relaxed) >= kBatchesJudged) {
    // Most batches had to wait for the disk: the files are not in memory.
    // A few reads from it are usual even when they are.
    const bool disk = 2 * m_DiskBatches.exchange(0) > m_Batches.exchange(0);
    if (!disk) return;
    wanted = static_cast<unsigned>(m_Workers.size()) + 1;
  } else {
    return;
  }
  while (m_Workers.size() < std::min(wanted, m_MostWorkers)) {
    try {
      m_Workers.emplace_back(&CReadAhead::Work, this);
    } catch (const std::exception&) {
      m_MostWorkers = static_cast<unsigned>(m_Workers.size());  // the run reads the rest
    }
  }
}

void CReadAhead::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
  }
  m_Work.notify_all();
  for (std::thread& worker : m_Workers) worker.join();
  m_Workers.clear();
  m_Stopping = false;
  m_Batches = 0;
  m_DiskBatches = 0;
}

// The walk itself stays on this thread: it only lists folders. The window
// is topped up once half of it has been given, in one batch, so that the
// helpers are woken once a batch rather than once an item.
void CReadAhead::Fill() {
  if (m_WalkEnded) return;
  std::size_t room;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Slots.size() > kWindowItems / 2) return;
    room = kWindowItems - m_Slots.size();
  }
  std::vector<Slot> batch;
  batch.reserve(room);
  while (batch.size() < room) {
    Slot slot;
    if (!m_Walk.Next(slot.read.item)) {
      m_WalkEnded = true;
      break;
    }
    // An item the walk already knows is no track needs no reading.
    if (!slot.read.item.format) slot.state = State::Done;
    batch.push_back(std::move(slot));
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Slot& slot : batch) m_Slots.push_back(std::move(slot));
    wake = m_IdleWorkers > 0;
  }
  if (wake) m_Work.notify_all();
}

bool CReadAhead::CanClaim() const {
  for (std::uint64_t n = m_NextRead; n < m_First + m_Slots.size(); ++n) {
    if (m_Slots[static_cast<std::size_t>(n - m_First)].state != State::Waiting) continue;
    // Beyond the byte bound, or short of memory, only the item whose turn
    // it is gets read.
    return n == m_First || (m_HeldBytes < kWindowBytes && !m_ShortOfMemory);
  }
  return false;
}

std::uint64_t CReadAhead::Claim() {
  while (At(m_NextRead).state != State::Waiting) ++m_NextRead;
  Slot& slot = At(m_NextRead);
  slot.state = State::Reading;
  slot.writesBefore = m_WriteCount;
  return m_NextRead++;
}

void CReadAhead::Finish(std::uint64_t number, FolderItem item, Outcome outcome) {
  Slot& slot = At(number);
  slot.read.item = std::move(item);
  slot.read.tags = std::move(outcome.tags);
  if (!slot.read.tags) slot.read.item.problem = std::move(outcome.problem);
  slot.read.version = outcome.version;
  slot.storable = outcome.storable;
  slot.outOfMemory = outcome.outOfMemory;
  if (outcome.outOfMemory) m_ShortOfMemory = true;
  slot.state = State::Done;
  slot.bytes = BytesOf(slot.read);
  m_HeldBytes += slot.bytes;
  m_PeakHeldBytes = std::max(m_PeakHeldBytes, m_HeldBytes);
}

CReadAhead::Outcome CReadAhead::Read(const FolderItem& item, std::uint64_t number,
                                     bool mayUseStore) const {
  Outcome outcome;
  try {
    if (mayUseStore && number < m_Store.Places()) {
      struct stat status {};
      if (fstatat(AT_FDCWD, item.path.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode)) {
        outcome.version = VersionOf(status);
        outcome.tags =
            m_Store.Find(static_cast<std::size_t>(number), *item.format, outcome.version);
        if (outcome.tags) return outcome;
      }
    }
    const std::int64_t start = Now();
    ++m_Parsed;
    outcome.tags = ReadAudioTags(item.path, *item.format, &outcome.problem, &outcome.version);
    outcome.storable =
        outcome.tags && SettledBeforeRead(outcome.version.changed, start, m_SettleNanoseconds);
  } catch (const std::bad_alloc&) {
    outcome = Outcome();
    outcome.outOfMemory = true;
  }
  return outcome;
}

void CReadAhead::Work() {
  // Nothing below allocates but Read, which answers a lack of memory in the
  // item's outcome: a helper never throws.
  std::vector<std::pair<std::uint64_t, FolderItem>> claimed;
  try {
    claimed.reserve(kBatch);
  } catch (const std::bad_alloc&) {
    return;  // one helper fewer
  }
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  long blocksRead = usage.ru_inblock;
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    if (!m_Stopping && !CanClaim()) {
      ++m_IdleWorkers;
      m_Work.wait(lock, [this] { return m_Stopping || CanClaim(); });
      --m_IdleWorkers;
    }
    if (m_Stopping) return;
    // A few items at a time, for fewer turns of the lock; each is taken out
    // of its slot while it is read, and put back with what was read.
    claimed.clear();
    do {
      const std::uint64_t number = Claim();
      claimed.emplace_back(number, std::move(At(number).read.item));
    } while (claimed.size() < kBatch && CanClaim());
    const bool useStore = m_UseStore;
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      auto& [number, item] = claimed[i];
      if (m_Stopping || ((m_HeldBytes >= kWindowBytes || m_ShortOfMemory) && number != m_First)) {
        // Stopped, or others have filled the window's bytes or run short of
        // memory meanwhile: the rest waits.
        for (std::size_t j = i; j < claimed.size(); ++j)
          Unclaim(claimed[j].first, claimed[j].second);
        break;
      }
      lock.unlock();
      Outcome outcome = Read(item, number, useStore);
      lock.lock();
      Finish(number, std::move(item), std::move(outcome));
      // The run is woken only for the item it waits for.
      if (m_MainWaiting && number == m_First) m_Finished.notify_one();
    }
    getrusage(RUSAGE_THREAD, &usage);
    if (usage.ru_inblock != blocksRead) m_DiskBatches.fetch_add(1, std::memory_order_relaxed);
    m_Batches.fetch_add(1, std::memory_order_relaxed);
    blocksRead = usage.ru_inblock;
  }
}

void CReadAhead::Unclaim(std::uint64_t number, FolderItem& item) {
  Slot& slot = At(number);
  slot.read.item = std::move(item);
  slot.state = State::Waiting;
  m_NextRead = std::min(m_NextRead, number);
}

bool CReadAhead::WrittenSince(const Slot& slot) const {
  if (slot.writesBefore == m_WriteCount) return false;
  // Writes older than those kept: the item may be stale.
  if (m_Writes.empty() || m_Writes.front().number > slot.writesBefore) return true;
  return std::any_of(m_Writes.begin(), m_Writes.end(), [&slot](const Write& write) {
    return write.number >= slot.writesBefore &&
           (write.anyFile || write.file.SameFile(slot.read.version));
  });
}

void CReadAhead::Note(const Write& write) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Writes.push_back(write);
  m_Writes.back().number = m_WriteCount++;
  if (m_Writes.size() > kWritesKept) m_Writes.pop_front();
}

void CReadAhead::NoteWrite(const FileVersion& written) { Note({0, written, false}); }

void CReadAhead::NoteOthersWrote() { Note({0, FileVersion(), true}); }

void CReadAhead::ReadAlone() {
  StopWorkers();
  m_MostWorkers = 0;
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (Slot& slot : m_Slots) {
    if (slot.state != State::Done || !slot.read.item.format) continue;
    m_HeldBytes -= slot.bytes;
    slot.read.tags.reset();
    slot.read.item.problem.clear();
    slot.read.version = FileVersion();
    slot.storable = slot.outOfMemory = false;
    slot.bytes = 0;
    slot.state = State::Waiting;
  }
  m_NextRead = m_First;
}

bool CReadAhead::Next(ReadItem& next) {
  // Memory ran short: from here on the run reads as it would alone, each
  // item in its turn, with nothing read ahead.
  if (m_ShortOfMemory && m_MostWorkers > 0) ReadAlone();
  if (!m_WalkEnded) AddWorkers();
  Fill();
  std::unique_lock<std::mutex> lock(m_Mutex);
  if (m_Slots.empty()) {
    lock.unlock();
    StopWorkers();
    m_StoreWhole = !m_StoreLost;
    return false;
  }
  // Until the item whose turn it is has been read, this thread reads too:
  // that item first, if no helper has come to it, else the next one waiting.
  while (m_Slots.front().state != State::Done) {
    if (!CanClaim()) {
      m_MainWaiting = true;
      m_Finished.wait(lock, [this] { return m_Slots.front().state == State::Done || CanClaim(); });
      m_MainWaiting = false;
      continue;
    }
    const std::uint64_t number = Claim();
    FolderItem item = std::move(At(number).read.item);
    const bool useStore = m_UseStore;
    lock.unlock();
    Outcome outcome = Read(item, number, useStore);
    lock.lock();
    Finish(number, std::move(item), std::move(outcome));
  }
  const bool readAgain = m_Slots.front().read.item.format && WrittenSince(m_Slots.front());
  Slot front = std::move(m_Slots.front());
  m_HeldBytes -= front.bytes;
  m_Slots.pop_front();
  const std::uint64_t number = m_First++;
  if (m_NextRead < m_First) m_NextRead = m_First;
  // Below the byte bound again, or a helper turned away by it.
  const bool wake = m_IdleWorkers > 0 && CanClaim();
  lock.unlock();
  if (wake) m_Work.notify_one();

  // Read while this run wrote to the same file: read it as it is now. Read
  // short of memory while others were read too: again, alone.
  for (bool again = readAgain;;) {
    if (front.outOfMemory && m_MostWorkers > 0) {
      ReadAlone();
      again = true;
    }
    if (!again) break;
    again = false;
    Outcome outcome = Read(front.read.item, number, false);
    front.read.tags = std::move(outcome.tags);
    front.read.item.problem = front.read.tags ? std::string() : std::move(outcome.problem);
    front.read.version = outcome.version;
    front.storable = outcome.storable;
    front.outOfMemory = outcome.outOfMemory;
  }
  // As when the run itself runs out: it stops there.
  if (front.outOfMemory) throw std::bad_alloc();
  if (!m_UseStore && !m_StoreLost) {
    try {
      m_Store.Add(front.storable ? &*front.read.tags : nullptr,
                  front.read.item.format.value_or(AudioFormat::Mpeg), front.read.version);
    } catch (const std::bad_alloc&) {
      // Not worth the run: a later walk parses every file again.
      m_Store = CTagStore();
      m_StoreLost = true;
    }
  }
  next = std::move(front.read);
  return true;
}
