/*
 * Keeps the running work under one mutex: each change bumps the generation and emits the whole
 * list while still locked. begin adds an entry and returns a Mark whose end, direct or from its
 * destructor, removes it once; the Mark's weak pointer never keeps the list alive.
 */
#include <desktop_client/commands/running_work.hpp>

#include <algorithm>

namespace brelm::desktop_client::commands {

namespace {

// A name longer than any package's is cut (at a character's start): the list is sent whole
// with every change.
constexpr std::size_t kMaxName = 256;

std::optional<std::string> bounded(std::optional<std::string> name) {
  if (!name || name->size() <= kMaxName) return name;
  // Steps back over UTF-8 continuation bytes so the cut lands on a character's first byte: a
  // three-byte character at bytes 255-257 gives cut 255, dropping it whole.
  std::size_t cut = kMaxName;
  while (cut > 0 && (static_cast<unsigned char>((*name)[cut]) & 0xc0) == 0x80) --cut;
  name->resize(cut);
  return name;
}

}  // namespace

void RunningWork::Mark::end() {
  std::call_once(ended_, [this] {
    if (auto work = work_.lock()) work->end(id_, events_);
  });
}

std::shared_ptr<RunningWork::Mark> RunningWork::begin(const std::shared_ptr<RunningWork>& work, shell::EventSink* events,
                                                      std::string kind, std::string command,
                                                      std::optional<std::string> name) {
  // A null list yields a null mark and no entry.
  if (!work) return nullptr;
  std::lock_guard lock(work->mu_);
  const std::uint64_t id = work->next_id_++;
  work->entries_.push_back(Entry{id, std::move(kind), std::move(command), bounded(std::move(name))});
  ++work->generation_;
  work->announce_locked(events);
  return std::make_shared<Mark>(work, events, id);
}

void RunningWork::end(std::uint64_t id, shell::EventSink* events) {
  std::lock_guard lock(mu_);
  const auto removed = std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  // An id already removed changes nothing and sends no event.
  if (removed == 0) return;
  ++generation_;
  announce_locked(events);
}

shell::PageJson RunningWork::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

shell::PageJson RunningWork::snapshot_locked() const {
  shell::PageJson entries = shell::PageJson::array();
  for (const auto& e : entries_) {
    entries.push_back({{"id", e.id},
                       {"kind", e.kind},
                       {"command", e.command},
                       {"name", e.name ? shell::PageJson(*e.name) : shell::PageJson(nullptr)}});
  }
  return {{"generation", generation_}, {"entries", std::move(entries)}};
}

void RunningWork::announce_locked(shell::EventSink* events) const {
  // With a null sink the change is not sent, though the generation has grown.
  if (events) events->emit(std::string(kActivityEvent), snapshot_locked());
}

}  // namespace brelm::desktop_client::commands
