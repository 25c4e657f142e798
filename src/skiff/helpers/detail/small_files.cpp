/*
 * Keeps file contents in memory by path and hands them out only while a new stat matches the
 * recorded one. A caller tries lookup, then keepable, then keep, passing the same stat along; for
 * a path not yet kept, lookup leaves that stat untouched and the caller must fill it. No lock
 * guards the map, so calls from several threads must not overlap.
 */
#include "skiff/helpers/detail/small_files.hpp"

namespace skiff::detail {

namespace {

bool same_time(const struct ::timespec& a, const struct ::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The change time also catches a rewrite of equal size whose modification time was set back.
bool SmallFiles::same_file(const Entry& entry, const struct ::stat& info) {
  return entry.device == info.st_dev && entry.inode == info.st_ino && entry.mode == info.st_mode &&
         entry.size == info.st_size && same_time(entry.modified, info.st_mtim) &&
         same_time(entry.changed, info.st_ctim);
}

std::shared_ptr<const std::string> SmallFiles::lookup(const std::string& path,
                                                      struct ::stat& info) {
  const auto found = entries_.find(path);
  if (found == entries_.end()) return nullptr;
  if (::stat(path.c_str(), &info) != 0) {
    // A zeroed mode is not a regular file, so keepable refuses this stat.
    info = {};
    entries_.erase(found);
    return nullptr;
  }
  if (!same_file(found->second, info)) {
    entries_.erase(found);
    return nullptr;
  }
  return found->second.contents;
}

bool SmallFiles::keepable(const struct ::stat& info, const struct ::timespec& now) {
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > kMaxFileBytes)
    return false;
  // At least a whole second old: a later change then gets a later change time.
  const struct ::timespec& changed = info.st_ctim;
  // With now at 100.5 s, a change at 99.5 s passes and one at 99.6 s does not; a time in the
  // future is refused too.
  return changed.tv_sec < now.tv_sec - 1 ||
         (changed.tv_sec == now.tv_sec - 1 && changed.tv_nsec <= now.tv_nsec);
}

bool SmallFiles::keepable(const struct ::stat& info) const {
  struct ::timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return keepable(info, now);
}

std::shared_ptr<const std::string> SmallFiles::keep(const std::string& path,
                                                    const struct ::stat& info,
                                                    std::string contents) {
  // Which entry goes is arbitrary, as the map has no order of use. Replacing a known path evicts
  // nothing.
  if (entries_.size() >= kMaxEntries && !entries_.contains(path)) entries_.erase(entries_.begin());
  auto kept = std::make_shared<const std::string>(std::move(contents));
  // The entry shares the contents with the caller, who can go on using them after the entry is
  // dropped.
  entries_.insert_or_assign(path, Entry{info.st_dev, info.st_ino, info.st_mode, info.st_size,
                                        info.st_mtim, info.st_ctim, kept});
  return kept;
}

}  // namespace skiff::detail
