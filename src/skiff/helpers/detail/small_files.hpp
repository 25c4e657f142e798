// Small files of the public folder kept in memory once served, so that the
// next answer costs one stat of the path instead of open, fstat, read and
// close. An entry is used only while a fresh stat shows the same file (device,
// inode, mode, size, modification and change times); a file changed within
// the last second is not kept, because its times need not move again when it
// changes a second time in the same clock tick.
//
//   struct stat info;
//   auto kept = files.lookup(path, info);          // stats the path when known
//   if (!kept && files.keepable(info)) kept = files.keep(path, info, read_it());
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

namespace skiff::detail {

class SmallFiles {
 public:
  // Files up to this size are kept, at most this many at once: a bound of
  // 256 KiB however many files the folder holds.
  static constexpr std::size_t kMaxFileBytes = 4096;
  static constexpr std::size_t kMaxEntries = 64;

  // The kept contents of `path` when a fresh stat (left in `info`) shows the
  // file unchanged; null when the path is not kept (no system call then) or
  // has changed (the entry is dropped, `info` holds the new stat, or is
  // zeroed when the stat failed).
  std::shared_ptr<const std::string> lookup(const std::string& path, struct ::stat& info);

  // Whether a regular file with this stat may be kept now (`now`: the real
  // time clock, the one file times come from).
  static bool keepable(const struct ::stat& info, const struct ::timespec& now);
  bool keepable(const struct ::stat& info) const;

  // Keeps `contents` as the file `info` describes; when full, another entry
  // makes room.
  std::shared_ptr<const std::string> keep(const std::string& path, const struct ::stat& info,
                                          std::string contents);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    mode_t mode;
    off_t size;
    struct ::timespec modified;
    struct ::timespec changed;
    std::shared_ptr<const std::string> contents;
  };
  static bool same_file(const Entry& entry, const struct ::stat& info);

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace skiff::detail
