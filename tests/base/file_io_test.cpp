/*
 * Checks descriptor ownership and the read and write helpers against real files and pipes. A
 * fixture gives each test a temporary folder and removes it afterwards; the ownership test needs
 * only pipes. Two ways of reporting errors are covered: some helpers signal failure in their
 * return value and leave the reason in errno, others throw errors::IOError with a message.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

// F_GETFD only queries the descriptor and fails if the number is not open. The kernel reuses
// numbers, so an answer about a closed descriptor holds only until something else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each end has its own owner, so a test can close or hand on one and keep the other. Failure
// throws, since the ASSERT macros cannot be used in a constructor.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read = base::UniqueFd(fds[0]);
    write = base::UniqueFd(fds[1]);
  }
  base::UniqueFd read;
  base::UniqueFd write;
};

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir_ may
    // copy it only after the call.
    char pattern[] = "/tmp/file_io_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST(UniqueFdTest, ClosesWhatItOwnsOnceAndNothingHandedOn) {
  Pipe pipe;
  // The raw numbers are noted first, because the owners give -1 once they have been moved from.
  const int read_fd = pipe.read.get();
  const int write_fd = pipe.write.get();

  base::UniqueFd moved(std::move(pipe.read));
  EXPECT_FALSE(pipe.read) << "a moved-from owner is empty";
  EXPECT_EQ(pipe.read.get(), -1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.get(), read_fd);

  // Assigning over an owner closes what it held.
  moved = std::move(pipe.write);
  EXPECT_FALSE(is_open(read_fd));
  EXPECT_EQ(moved.get(), write_fd);

  // A released descriptor stays open after its owner has gone.
  int released = -1;
  {
    base::UniqueFd owner(std::move(moved));
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(released, write_fd);
  EXPECT_TRUE(is_open(released));

  // reset() closes the old descriptor and takes the new one; the destructor closes that.
  {
    // Opened while released is still open, so neither new descriptor can have the same number.
    // That keeps the check after reset() meaningful.
    Pipe other;
    const int other_read = other.read.release();
    base::UniqueFd owner(released);
    owner.reset(other_read);
    EXPECT_FALSE(is_open(released));
    EXPECT_EQ(owner.get(), other_read);
  }
  EXPECT_EQ(::fcntl(released, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileIoTest, OpenGivesTheDescriptorOrTheError) {
  const fs::path file = write_file("present", "content");
  struct Case {
    std::string what;
    fs::path path;
    int flags;
    int error;  // 0: opens
  };
  // The "created" row works once per folder: O_EXCL makes a second attempt fail with EEXIST, as
  // the last row shows for a file that is already there.
  const std::vector<Case> cases = {
      {"a file", file, O_RDONLY | O_CLOEXEC, 0},
      {"a folder, read-only", dir_, O_RDONLY | O_CLOEXEC, 0},
      {"a missing file", dir_ / "missing", O_RDONLY | O_CLOEXEC, ENOENT},
      {"below a file", file / "below", O_RDONLY | O_CLOEXEC, ENOTDIR},
      {"a folder, for writing", dir_, O_WRONLY | O_CLOEXEC, EISDIR},
      {"a new file", dir_ / "created", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0},
      {"an existing file, exclusively", file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, EEXIST},
  };
  for (const Case& c : cases) {
    errno = 0;
    const base::UniqueFd fd = base::open(c.path, c.flags, 0600);
    // Copied at once, since the assertions and their messages may change errno.
    const int error = errno;
    if (c.error == 0) {
      EXPECT_TRUE(fd) << c.what << ": " << std::strerror(error);
      EXPECT_TRUE(is_open(fd.get())) << c.what;
    } else {
      EXPECT_FALSE(fd) << c.what;
      EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    }
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "created"));
}

TEST_F(FileIoTest, PreadExactReadsTheRangeOrThrows) {
  const std::string content = "0123456789";
  const base::UniqueFd file = base::open(write_file("digits", content), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(file);
  const std::string kEnd = "Error reading file: unexpected end of file";
  struct Case {
    off_t offset;
    std::size_t size;
    std::optional<std::string> bytes;  // nullopt: throws kEnd
  };
  // Offset 8 with size 3 needs bytes 8 to 10, but the last one is 9, so it throws. Offset 10 with
  // size 0 needs no byte and succeeds.
  const std::vector<Case> cases = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {9, 1, "9"}, {0, 0, ""},
      {10, 0, ""},           {8, 3, {}},     {10, 1, {}}, {20, 5, {}},
  };
  for (const Case& c : cases) {
    std::string into(c.size, '.');
    const auto read = [&] { base::pread_exact(file.get(), into.data(), c.size, c.offset); };
    if (c.bytes) {
      EXPECT_NO_THROW(read()) << "offset " << c.offset << " size " << c.size;
      EXPECT_EQ(into, *c.bytes) << "offset " << c.offset << " size " << c.size;
    } else {
      try {
        read();
        ADD_FAILURE() << "no end of file at offset " << c.offset << " size " << c.size;
      } catch (const errors::IOError& e) {
        EXPECT_EQ(e.what(), kEnd) << "offset " << c.offset << " size " << c.size;
      }
    }
  }

  // A large file arrives whole, and a read does not move the file position.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring blocks differ. Byte 0
  // is 0, while byte 4096 is 28672 + 1, which is 1 as a char.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  const base::UniqueFd big = base::open(write_file("large", large), O_RDONLY | O_CLOEXEC);
  std::string whole(large.size() - 5, '\0');
  base::pread_exact(big.get(), whole.data(), whole.size(), 5);
  // A plain comparison keeps megabytes of content out of the failure output.
  EXPECT_TRUE(whole == large.substr(5)) << "the bytes differ";
  char first = 0;
  // Had the read at offset 5 moved the file position, this would not return the first byte.
  ASSERT_EQ(base::read(big.get(), &first, 1), 1);
  EXPECT_EQ(first, large[0]);
}

TEST_F(FileIoTest, ReadErrorsCarryTheSystemsText) {
  Pipe pipe;
  char byte = 0;
  struct Case {
    std::string what;
    int fd;
    std::string text;
  };
  // The pipe is empty and its write end is open, so an ordinary read would block; a positioned
  // read fails straight away.
  const std::vector<Case> cases = {
      {"a pipe has no offsets", pipe.read.get(), "Error reading file: Illegal seek"},
      {"a closed descriptor", -1, "Error reading file: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    try {
      base::pread_exact(c.fd, &byte, 1, 0);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const errors::IOError& e) {
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  try {
    base::throw_read_error(EIO);
  } catch (const errors::IOError& e) {
    EXPECT_STREQ(e.what(), "Error reading file: Input/output error");
  }
}

TEST_F(FileIoTest, ReadAndPreadReturnWhatIsThereThenTheEnd) {
  // A pipe hands over what was written so far: a short read, then the end.
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
  char buffer[16];
  EXPECT_EQ(base::read(pipe.read.get(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // With the last write end closed, an empty pipe reports its end as 0. While it was open, the
  // next read would wait for data.
  pipe.write.reset();
  EXPECT_EQ(base::read(pipe.read.get(), buffer, sizeof buffer), 0);

  const base::UniqueFd file = base::open(write_file("short", "hello"), O_RDONLY | O_CLOEXEC);
  // Five bytes from offset 2 leave three, although the buffer has room for sixteen.
  EXPECT_EQ(base::pread(file.get(), buffer, sizeof buffer, 2), 3) << "a short read at the end";
  EXPECT_EQ(std::string(buffer, 3), "llo");
  EXPECT_EQ(base::pread(file.get(), buffer, sizeof buffer, 5), 0);
  EXPECT_EQ(base::pread(file.get(), buffer, sizeof buffer, 50), 0);

  errno = 0;
  EXPECT_EQ(base::read(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(base::pread(pipe.read.get(), buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
}

TEST_F(FileIoTest, ReadFileGivesTheWholeContentOrTheError) {
  std::string large(100 * 1024 + 3, '\0');  // many reads' worth, NULs included
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 4096);
  struct Case {
    std::string what;
    fs::path path;
    std::optional<std::string> text;  // nullopt: fails with `error`
    int error;
  };
  const std::vector<Case> cases = {
      {"an empty file", write_file("empty", ""), "", 0},
      {"a short file", write_file("short", "token\r\n"), "token\r\n", 0},
      {"a large file", write_file("large", large), large, 0},
      {"a missing file", dir_ / "missing", std::nullopt, ENOENT},
      {"a folder: opens, then cannot be read", dir_, std::nullopt, EISDIR},
  };
  for (const Case& c : cases) {
    errno = 0;
    const std::optional<std::string> text = base::read_file(c.path);
    const int error = errno;
    if (c.text) {
      // Must be an ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(text) << c.what << ": " << std::strerror(error);
      EXPECT_TRUE(*text == *c.text) << c.what << ": " << text->size() << " bytes";
    } else {
      EXPECT_FALSE(text) << c.what;
      EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    }
  }
}

TEST_F(FileIoTest, WriteAllWritesTheWholeTextOrSaysWhy) {
  const std::string text(200 * 1024, 'w');  // more than a pipe holds
  const fs::path path = dir_ / "written";
  {
    const base::UniqueFd file = base::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(file);
    EXPECT_TRUE(base::write_all(file.get(), text));
    EXPECT_TRUE(base::write_all(file.get(), "")) << "nothing to write";
  }
  // Equality also shows that the empty write added nothing.
  EXPECT_EQ(fs::file_size(path), text.size());

  const base::UniqueFd read_only = base::open(path, O_RDONLY | O_CLOEXEC);
  errno = 0;
  // The descriptor is open, but write gives EBADF for one without write access too.
  EXPECT_FALSE(base::write_all(read_only.get(), "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
