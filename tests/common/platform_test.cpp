/*
 * Exercises the Linux file, process and signal helpers against a real temporary directory,
 * checking return values, errno and what is left on disk. Success flags often start at the
 * opposite of the expected value and errno at 0, so a helper that sets nothing is caught. Tests
 * that end in a signal or close a standard descriptor run in a forked child, which leaves through
 * _exit, and the parent judges the wait status and the files. The umask and standard output belong
 * to the whole process, so tests that change them put them back. The replace tests follow one
 * path: open, write to fd(), then commit, or drop the object to abort.
 */
#include "common/os/linux/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = testutil::fs;

// A true answer from exist_dir does not tell a folder from a plain file, so code that needs a real
// folder has to check further.
TEST(Platform, ExistenceTests)
{
    testutil::ScopedTempDir dir;
    testutil::write_file(dir / "file", std::string("x"));
    struct Case {
        std::string path;
        bool file;
        bool dir;
    } cases[] = {
        {dir / "file", true, true},  // a regular file passes the directory test
        {dir.path(), true, true},
        {dir / "missing", false, false},
        {dir / "missing/below", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exist_file(c.path), c.file);
        EXPECT_EQ(exist_dir(c.path), c.dir);
    }
}

// The result is 0 or -1, and a folder that is already there counts as a failure, so a caller that
// accepts an existing one has to test for it separately.
TEST(Platform, CreateDir)
{
    testutil::ScopedTempDir dir;
    EXPECT_EQ(create_dir(dir / "new"), 0);
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_EQ(create_dir(dir / "new"), -1);          // exists
    EXPECT_EQ(create_dir(dir / "no/parent"), -1);    // parents are not made
}

TEST(Platform, WholeBufferIo)
{
    testutil::ScopedTempDir dir;
    const std::string path = dir / "data";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string text = "0123456789";
    // write_full writes at the descriptor's current position, here bytes 0 to 3. pwrite_full takes
    // the length and then the offset, so the next call puts the other six bytes at 4 and the two
    // pieces join without a gap.
    ASSERT_TRUE(write_full(fd, text.data(), 4));
    ASSERT_TRUE(pwrite_full(fd, text.data() + 4, 6, 4));
    char back[10] = {};
    ASSERT_TRUE(pread_full(fd, back, sizeof back, 0));
    EXPECT_EQ(std::string(back, sizeof back), text);
    // Reading past the end fails with EIO; what was there is still read.
    char tail[4] = {};
    errno = 0;
    // Four bytes are wanted at offset 8 of a 10-byte file: two arrive, then the end of the file.
    // End of file sets no errno by itself, so the helper has to supply EIO.
    EXPECT_FALSE(pread_full(fd, tail, sizeof tail, 8));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(tail, 2), "89");
    ::close(fd);
    // A failed call reports the system's error.
    errno = 0;
    // Nothing has been opened since the close, so the old descriptor number is still invalid and
    // cannot have been reused by another file.
    EXPECT_FALSE(write_full(fd, text.data(), 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(pwrite_full(fd, text.data(), 1, 0));
    EXPECT_FALSE(pread_full(fd, back, 1, 0));
}

// Scattered reads: more areas than one call takes (IOV_MAX), some of them
// empty, fill in turn exactly what one plain read gives.
TEST(Platform, ScatteredReads)
{
    testutil::ScopedTempDir dir;
    const std::string path = dir / "data";
    std::string text;
    // The letters repeat every 23 bytes, so a piece read from a slightly wrong offset, or put in
    // the wrong area, shows up in the comparison.
    for (int i = 0; i < 20000; ++i)
        text.push_back(static_cast<char>('a' + i % 23));
    testutil::write_file(path, text);
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // Five bytes shorter than the file because the read starts at offset 5. The areas below point
    // into this string, so it must not be resized once they are built.
    std::string back(text.size() - 5, '\0');
    std::vector<iovec> iov;
    // Lengths cycle through 0 to 6, which is 21 bytes for seven areas. The 19995 bytes take 952
    // full cycles and then areas of 0, 1 and 2 bytes, 6667 areas in total.
    for (size_t at = 0, i = 0; at < back.size(); ++i) {
        const size_t n = std::min<size_t>(i % 7, back.size() - at);  // 0 .. 6 bytes
        iov.push_back({&back[at], n});
        at += n;
    }
    ASSERT_GT(iov.size(), size_t(IOV_MAX) * 2);
    // A read that stops in the middle of an area has to be resumed from an adjusted entry. This
    // copy shows that the caller's array is back to its given state afterwards, which the second
    // call below relies on to reuse it.
    const std::vector<iovec> given = iov;
    ASSERT_TRUE(preadv_full(fd.get(), iov.data(), iov.size(), 5));
    EXPECT_EQ(back, text.substr(5));
    for (size_t i = 0; i < iov.size(); ++i)
        ASSERT_TRUE(iov[i].iov_base == given[i].iov_base && iov[i].iov_len == given[i].iov_len);
    // Past the end: EIO, as pread_full.
    errno = 0;
    // Offset 6 plus 19995 bytes ends at 20001, one byte past the 20000-byte file, so even the
    // smallest shortfall must fail.
    EXPECT_FALSE(preadv_full(fd.get(), iov.data(), iov.size(), 6));
    EXPECT_EQ(errno, EIO);
    // No areas means nothing to read, which counts as success.
    EXPECT_TRUE(preadv_full(fd.get(), iov.data(), 0, 0));
}

TEST(Platform, WholeFileReads)
{
    testutil::ScopedTempDir dir;
    const std::string file = (dir / "f");
    testutil::write_file(file, std::string("0123456789"));
    // The two readers differ on purpose. read_whole_file refuses what is not a regular file with
    // EINVAL and a file over the limit with EFBIG, while read_file_upto cuts at the limit and also
    // takes devices, so a directory fails only at the read, with EISDIR. In these cases opened is
    // already true; only the missing file leaves it false.
    struct Case {
        const char* what;
        std::string path;
        bool upto;     // read_file_upto instead of read_whole_file
        size_t limit;
        bool ok;
        bool opened;
        int err;       // when not ok
        std::string content;
    } cases[] = {
        {"whole file", file, false, SIZE_MAX, true, true, 0, "0123456789"},
        {"exactly the limit", file, false, 10, true, true, 0, "0123456789"},
        {"over the limit", file, false, 9, false, true, EFBIG, ""},
        {"directory", dir.path(), false, SIZE_MAX, false, true, EINVAL, ""},
        {"device", "/dev/zero", false, SIZE_MAX, false, true, EINVAL, ""},
        {"missing", (dir / "none"), false, SIZE_MAX, false, false, ENOENT, ""},
        {"upto cuts a longer file", file, true, 4, true, true, 0, "0123"},
        {"upto reads a device to the limit", "/dev/zero", true, 3, true, true, 0, std::string(3, '\0')},
        {"upto reads an empty stream", "/dev/null", true, 100, true, true, 0, ""},
        {"upto on a directory", dir.path(), true, 100, false, true, EISDIR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Old text in the buffer shows that a successful read replaces the content and does not
        // append to it, even when the result is empty.
        std::string text = "old";
        // Starts at the wrong value, so the check below passes only if the reader really writes
        // the flag, on failure as well as on success.
        bool opened = !c.opened;
        errno = 0;
        const bool ok = c.upto ? read_file_upto(c.path, text, c.limit, &opened)
                               : read_whole_file(c.path, text, c.limit, &opened);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(opened, c.opened);
        if (ok)
            EXPECT_EQ(text, c.content);
        else
            EXPECT_EQ(errno, c.err);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_whole_file(file, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
}

TEST(Platform, WholeFileWrites)
{
    testutil::ScopedTempDir dir;
    const std::string file = (dir / "f");
    // Longer than the new content, so a write that did not truncate would leave the old tail
    // behind the three new bytes.
    testutil::write_file(file, std::string("a longer old content"));
    bool opened = false;
    ASSERT_TRUE(write_whole_file(file, "new", 3, 0600, &opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(testutil::read_file(file), (std::vector<uint8_t>{'n', 'e', 'w'}));
    // A new file gets the mode, less the umask.
    const mode_t mask = umask(022);
    // A length of 0 still creates the file. Its mode is 0666 without the bits of 022, which is
    // 0644.
    ASSERT_TRUE(write_whole_file((dir / "g"), "", 0, 0666));
    umask(mask);
    EXPECT_EQ(fs::status(dir / "g").permissions(), fs::perms(0644));
    // Failures tell the open from the write; /dev/full fails the write.
    errno = 0;
    EXPECT_FALSE(write_whole_file(dir / "no/f", "x", 1, 0666, &opened));
    EXPECT_FALSE(opened);
    EXPECT_EQ(errno, ENOENT);
    // /dev/full can be opened but fails writes with ENOSPC, which separates a failed write from a
    // failed open. The block is skipped where the device is absent or not writable.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(write_whole_file("/dev/full", "x", 1, 0666, &opened));
        EXPECT_TRUE(opened);
        EXPECT_EQ(errno, ENOSPC);
        // A stream fails at its flush there: the error is still the write's.
        FilePtr f(std::fopen("/dev/full", "wb"));
        ASSERT_TRUE(f);
        errno = 0;
        EXPECT_FALSE(write_and_close(f, "x", 1));
        EXPECT_EQ(errno, ENOSPC);
        // The stream is given up on failure too, so the caller has nothing left to close and
        // cannot close it twice.
        EXPECT_FALSE(f);
    }
}

TEST(Platform, DirOf)
{
    // A name without a slash gives ".", and so does an empty path. The root keeps its slash. A
    // trailing slash ends the folder name, so "a/" gives "a", where the standard dirname would
    // give ".".
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"file", "."}, {"/file", "/"}, {"a/b", "a"}, {"/a/b/c", "/a/b"}, {"a/", "a"}, {"", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dir_of(c.path), c.dir) << c.path;
}

TEST(Platform, ProgramDir)
{
    // The kernel's link to the running executable gives the expected folder independently of the
    // working directory and of argv[0].
    EXPECT_EQ(get_program_dir(), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(Platform, RemoveDir)
{
    testutil::ScopedTempDir dir;
    const std::string keep = dir / "keep";
    const std::string tree = dir / "tree";
    // keep lies outside the tree to be removed and is reached only through links inside it. A
    // removal that followed link_dir would delete target and inner.
    fs::create_directories(keep + "/inner");
    testutil::write_file(keep + "/target", std::string("t"));
    fs::create_directories(tree + "/a/b/c");
    testutil::write_file(tree + "/f", std::string("1"));
    testutil::write_file(tree + "/a/b/g", std::string("2"));
    fs::create_symlink(keep + "/target", tree + "/link_file");
    fs::create_symlink(keep, tree + "/a/link_dir");
    fs::create_symlink(dir / "nowhere", tree + "/dangling");

    // The second argument says whether the top folder goes as well: with false it is emptied and
    // stays, with true it is removed too.
    EXPECT_TRUE(remove_dir(tree, false));
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_empty(tree));
    // Links went as links: what they pointed at is untouched.
    EXPECT_TRUE(fs::exists(keep + "/target"));
    EXPECT_TRUE(fs::is_directory(keep + "/inner"));

    fs::create_directories(tree + "/x");
    EXPECT_TRUE(remove_dir(tree, true));
    EXPECT_FALSE(fs::exists(tree));

    EXPECT_FALSE(remove_dir(dir / "missing", true));
    EXPECT_FALSE(remove_dir(keep + "/target", false));  // not a directory
}

TEST(Platform, RemoveDirStopsAtTheFirstFailure)
{
    // Root may delete entries whatever the folder's mode, so the failure this test needs would not
    // happen.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not hold for root";
    testutil::ScopedTempDir dir;
    const std::string locked = dir / "tree/locked";
    fs::create_directories(locked);
    testutil::write_file(locked + "/f", std::string("1"));
    // The folder can still be listed and entered, but deleting an entry needs write permission on
    // the folder that holds it, so f cannot be unlinked.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(remove_dir(dir / "tree", true));
    EXPECT_TRUE(fs::exists(locked + "/f"));
    // Without write permission nothing in this folder can be deleted, so it is given back before
    // the temporary directory goes out of scope.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(Platform, FilterFiles)
{
    testutil::ScopedTempDir dir;
    const std::string d = dir / "images";
    fs::create_directories(d + "/sub.img");
    for (const char* name : {"a.img", "a.img.bak", "b.txt"})
        testutil::write_file(d + "/" + name, std::string("x"));
    fs::create_symlink(d + "/sub.img", d + "/dirlink.img");  // counts as a directory

    // Directory entries come in no fixed order, so results are sorted before they are compared.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The stale entry shows that the list is cleared first and not added to.
    std::vector<std::string> files = {"stale"};
    // The filter is a plain substring and not a suffix, so a.img.bak passes. Folders are left out
    // even when their name matches, as sub.img does.
    get_filter_files(files, d, ".img");
    EXPECT_EQ(sorted(files), (std::vector<std::string>{d + "/a.img", d + "/a.img.bak"}));

    // The filter is matched against the full path, directory included.
    const std::string d2 = dir / "out.img.d";
    fs::create_directories(d2);
    testutil::write_file(d2 + "/x.bin", std::string("x"));
    testutil::write_file(d2 + "/y", std::string("x"));
    get_filter_files(files, d2, ".img");
    EXPECT_EQ(sorted(files), (std::vector<std::string>{d2 + "/x.bin", d2 + "/y"}));

    // A folder that cannot be read gives an empty list, so the two names from the call before must
    // be gone.
    get_filter_files(files, dir / "missing", "");
    EXPECT_TRUE(files.empty());
}

// Runs run_program with standard output (shared with the child) sent to a
// file, and returns what was written there.
std::string run_captured(const std::vector<std::string>& args, uint32_t* code, bool* result)
{
    testutil::ScopedTempDir dir;
    const std::string out = dir / "out";
    // Text still waiting in the buffer would otherwise be flushed into the capture file and
    // counted as the program's output.
    fflush(stdout);
    const int saved = dup(1);
    FILE* f = fopen(out.c_str(), "w");
    dup2(fileno(f), 1);
    *result = run_program(args, code);
    // Flush while descriptor 1 still points at the file. After the dup2 below, buffered lines
    // would go to the real output and be missing from the capture.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return testutil::read_text(out);
}

TEST(Platform, RunProgram)
{
    testutil::ScopedTempDir dir;
    const std::string plain = dir / "plain";
    testutil::write_file(plain, std::string("#!/bin/sh\nexit 0\n"));  // not executable

    // Larger than an exit status can be (0 to 255), so finding it afterwards proves that the code
    // was not written.
    const uint32_t kUntouched = 0xDEAD;
    // The code is written only when the program ended by itself. Death by signal and a failed exec
    // leave it alone, so a program's own exit status 127 is not mistaken for a failed exec.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool result;
        uint32_t code;
        const char* message;  // last line of the parent, "" for none
    } cases[] = {
        {"success", {"/bin/sh", "-c", "exit 0"}, true, 0, ""},
        {"exit 3", {"/bin/sh", "-c", "exit 3"}, false, 3, "program terminated normally"},
        {"exit 127 is the program's own", {"/bin/sh", "-c", "exit 127"}, false, 127,
         "program terminated normally"},
        {"killed", {"/bin/sh", "-c", "kill -9 $$"}, false, kUntouched, "program didn't terminate normally"},
        {"not executable", {plain}, false, kUntouched, "execv failed"},
        {"missing", {dir / "missing"}, false, kUntouched, "execv failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t code = kUntouched;
        bool result = !c.result;
        const std::string out = run_captured(c.args, &code, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.code);
        // Parent line, child line, the argument vector, then the message.
        const std::vector<std::string> lines = testutil::lines_of(out);
        ASSERT_GE(lines.size(), 2u) << out;
        const std::string child_prefix = "child process, pid = ";
        // The child's pid cannot be known in advance. Only the prefix is checked, together with
        // the pid differing from the parent's, and the line itself is then copied into the
        // expected list.
        ASSERT_EQ(lines[1].rfind(child_prefix, 0), 0u) << out;
        EXPECT_NE(lines[1], child_prefix + std::to_string(getpid()));
        // For "exit 3" the list is the parent line, the child line, "sh", "-c", "exit 3" and
        // "program terminated normally". The first argument appears as its last path component,
        // the others in full.
        std::vector<std::string> expected = {"parent process, pid = " + std::to_string(getpid()), lines[1],
                                             fs::path(c.args[0]).filename().string()};
        expected.insert(expected.end(), c.args.begin() + 1, c.args.end());
        if (*c.message)
            expected.push_back(c.message);
        EXPECT_EQ(lines, expected) << out;
    }
}

TEST(Platform, RunProgramArguments)
{
    // The program sees the last path component as its name, and the
    // arguments reach it unchanged, with no shell in between.
    bool result = false;
    // With sh -c, "zero" becomes $0 and "$HOME;*" becomes $1. The script prints its own argument
    // vector from /proc with the NUL separators turned into bars, then $1 in brackets. A shell in
    // between would have expanded $HOME and split at the semicolon. The null code pointer shows
    // that the exit status is optional.
    const std::string out = run_captured(
        {"/bin/sh", "-c", "tr '\\0' '|' </proc/$$/cmdline; echo \"[$1]\"", "zero", "$HOME;*"}, nullptr,
        &result);
    EXPECT_TRUE(result);
    EXPECT_NE(out.find("\nsh|-c|"), std::string::npos) << out;
    EXPECT_NE(out.find("|zero|$HOME;*|[$HOME;*]\n"), std::string::npos) << out;

    uint32_t code = 5;
    // An empty argument vector is refused before anything is printed or started, and the code
    // keeps its 5.
    EXPECT_FALSE(run_captured({}, &code, &result).size());
    EXPECT_FALSE(result);
    EXPECT_EQ(code, 5u);
}


namespace replace {

// Counts hidden names too, which matters because temporary names start with a dot. Links count as
// one entry, and "." and ".." are not counted.
size_t entries_in(const std::string& dir)
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// commit is reached only after every byte is written, so a failed write leaves the target as it
// was.
bool write_and_commit(CReplaceFile& f, const std::string& text)
{
    return write_full(f.fd(), text.data(), text.size()) && f.commit();
}

TEST(ReplaceFile, LinkPolicies)
{
    // kUpdateTarget writes through the link to the file behind it. kReplaceLink puts a new regular
    // file in the link's place and leaves that file alone. Reading by the link's name gives the
    // new text either way.
    struct Case {
        LinkPolicy links;
        bool link_kept;
        const char* target_after;
    } cases[] = {
        {LinkPolicy::kUpdateTarget, true, "new"},
        {LinkPolicy::kReplaceLink, false, "old"},
    };
    for (const Case& c : cases) {
        testutil::ScopedTempDir dir;
        const std::string target = dir / "target", link = dir / "link";
        testutil::write_file(target, std::string("old"));
        fs::create_symlink(target, link);
        ReplaceOptions o;
        o.links = c.links;
        CReplaceFile f;
        ASSERT_TRUE(f.open(link, o));
        ASSERT_TRUE(write_and_commit(f, "new"));
        EXPECT_EQ(fs::is_symlink(link), c.link_kept);
        EXPECT_EQ(testutil::read_text(target), c.target_after);
        EXPECT_EQ(testutil::read_text(link), "new");
        // f is still alive here, so the temporary name must be gone through the commit itself and
        // not through the destructor.
        EXPECT_EQ(entries_in(dir.path()), 2u);
    }
}

TEST(ReplaceFile, ModesAndAbort)
{
    testutil::ScopedTempDir dir;
    const std::string kept = dir / "kept", fresh = dir / "fresh";
    testutil::write_file(kept, std::string("old"));
    // A mode that differs from the 0644 a new file gets under this umask, so keeping the old mode
    // can be told from using the default.
    fs::permissions(kept, fs::perms(0640));
    const mode_t mask = umask(022);
    {
        CReplaceFile a, b;
        ASSERT_TRUE(a.open(kept));
        ASSERT_TRUE(b.open(fresh));
        // Only kept exists under its own name so far. fresh is not created until its commit, so
        // the count is one file and two temporary ones.
        EXPECT_EQ(entries_in(dir.path()), 3u);  // the two temporary files beside the target
        ASSERT_TRUE(write_and_commit(a, "new"));
        ASSERT_TRUE(write_and_commit(b, "new"));
        // Opened after the first commit, so kept already holds "new". The "x" written here must
        // not reach it, and the temporary file must go when the object is destroyed.
        CReplaceFile dropped;
        ASSERT_TRUE(dropped.open(kept));
        ASSERT_TRUE(write_full(dropped.fd(), "x", 1));
    }  // dropped without commit
    umask(mask);
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
    EXPECT_EQ(testutil::read_text(kept), "new");
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(ReplaceFile, LongNamesAndRefusedTargets)
{
    testutil::ScopedTempDir dir;
    // The target already has the longest name allowed. Temporary names add two dots and a suffix,
    // so "abc" with "XYZ" grows from 3 to 8 characters. The same growth here would pass NAME_MAX,
    // and the name has to be shortened.
    const std::string longest = dir / std::string(NAME_MAX, 'n');
    CReplaceFile f;
    ASSERT_TRUE(f.open(longest)) << std::strerror(errno);
    // Taking off the folder and the slash leaves the length of the temporary entry's own name,
    // which is what NAME_MAX limits.
    EXPECT_LE(f.temp_path().size() - dir.path().size() - 1, size_t(NAME_MAX));
    ASSERT_TRUE(write_and_commit(f, "x"));
    EXPECT_EQ(testutil::read_text(longest), "x");
    EXPECT_EQ(temp_entry_name("abc", "XYZ"), ".abc.XYZ");

    fs::create_directory(dir / "sub");
    fs::create_symlink("/dev/null", dir / "to-device");
    // These fail at open, before any data is written, so a caller learns of a bad target early. A
    // link to a device is refused just as the device is.
    struct Case {
        std::string path;
        int err;
    } refused[] = {
        {dir / "sub", EISDIR},
        {dir / "missing/out", ENOENT},
        {"/dev/null", EINVAL},  // renaming over a device would remove it
        {dir / "to-device", EINVAL},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        CReplaceFile r;
        EXPECT_FALSE(r.open(c.path));
        EXPECT_EQ(errno, c.err);
    }
}

// A run stopped by SIGINT, SIGTERM or SIGHUP leaves no temporary file, and
// the signal still ends it.
TEST(ReplaceFile, SignalsRemoveTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        testutil::ScopedTempDir dir;
        testutil::write_file(dir / "out", std::string("old"));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Two files are open at once because the cleanup has to cover each one being written,
            // not just the latest.
            CReplaceFile a, b;
            if (a.open(dir / "out") && b.open(dir / "other"))
                raise(sig);
            // Reached only if an open failed or the signal did not end the process. Either way the
            // parent sees a normal exit, and its WIFSIGNALED check fails.
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        // Only out remains. other was never committed, so neither its name nor a temporary one may
        // exist.
        EXPECT_EQ(entries_in(dir.path()), 1u);
        EXPECT_EQ(testutil::read_text(dir / "out"), "old");
    }
}

// create_free_name writes a free name in place (no second entry, no rename)
// and removes it on abort and on an end signal; a taken name, a link or a
// dangling link included, goes the temporary way and is replaced as before.
TEST(ReplaceFile, FreeNamesCreatedInPlace)
{
    ReplaceOptions o;
    o.create_free_name = true;
    testutil::ScopedTempDir dir;
    // With 027 a new file gets 0666 without those bits, which is 0640. The file is created under
    // its final name, so this mode has to be right without a rename from a temporary file.
    const mode_t mask = umask(027);
    {
        CReplaceFile f;
        ASSERT_TRUE(f.open(dir / "free", o));
        EXPECT_EQ(f.temp_path(), dir / "free");
        EXPECT_EQ(entries_in(dir.path()), 1u);
        ASSERT_TRUE(write_and_commit(f, "new"));
    }
    umask(mask);
    EXPECT_EQ(testutil::read_text(dir / "free"), "new");
    EXPECT_EQ(fs::status(dir / "free").permissions(), fs::perms(0640));

    testutil::write_file(dir / "outside", std::string("outside"));
    fs::create_symlink(dir / "outside", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // free is taken by now because the block above created it. o.links keeps its default, under
    // which both links are replaced by regular files and the file outside keeps its text.
    for (const char* taken : {"free", "link", "dangling"}) {
        SCOPED_TRACE(taken);
        CReplaceFile f;
        ASSERT_TRUE(f.open(dir / taken, o));
        EXPECT_NE(f.temp_path(), dir / taken);
        ASSERT_TRUE(write_and_commit(f, "again"));
        EXPECT_FALSE(fs::is_symlink(dir / taken));
        EXPECT_EQ(testutil::read_text(dir / taken), "again");
    }
    EXPECT_EQ(testutil::read_text(dir / "outside"), "outside");

    {
        // Written in place, a half-finished file would sit under its final name, so dropping the
        // object has to delete that name.
        CReplaceFile dropped;
        ASSERT_TRUE(dropped.open(dir / "dropped", o));
        ASSERT_TRUE(write_full(dropped.fd(), "x", 1));
    }
    EXPECT_FALSE(fs::exists(dir / "dropped"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CReplaceFile f;
        if (f.open(dir / "stopped", o) && write_full(f.fd(), "x", 1))
            raise(SIGTERM);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(fs::exists(dir / "stopped"));
}

// Set in the child before the signal is raised. The hook takes no arguments, so it finds the pipe
// here.
int g_hookPipe = -1;
// Runs while a signal is being handled, so it uses write, which is allowed there, and not stdio.
void hook_says_so()
{
    ssize_t ignored = write(g_hookPipe, "h", 1);
    (void)ignored;
}

// An end signal removes what is being written by its folder and name: a
// folder swapped for a link meanwhile sends nothing elsewhere (the file of
// that name in the link's target stays). The hooks added run first.
TEST(ReplaceFile, SignalCleanupFollowsNoSwappedFolder)
{
    ReplaceOptions o;
    o.create_free_name = true;
    testutil::ScopedTempDir dir;
    fs::create_directory(dir / "items");
    fs::create_directory(dir / "elsewhere");
    // Has the same name as the file the child is writing in items. After the swap, the path
    // items/item leads here, so a cleanup by full path would delete this file.
    testutil::write_file(dir / "elsewhere/item", std::string("keep"));
    int hook[2];
    ASSERT_EQ(pipe(hook), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(hook[0]);
        g_hookPipe = hook[1];
        CReplaceFile f, g;
        // f is written in place and g through a temporary file, so both kinds are pending when
        // items is renamed and a link takes its name.
        if (add_end_signal_hook(hook_says_so) && f.open(dir / "items/item", o) && g.open(dir / "items/other") &&
            rename((dir / "items").c_str(), (dir / "items.moved").c_str()) == 0 &&
            symlink((dir / "elsewhere").c_str(), (dir / "items").c_str()) == 0)
            raise(SIGTERM);
        _exit(1);
    }
    // With the parent's write end closed, the read below sees end of file if the hook never ran.
    // Otherwise it would wait forever.
    close(hook[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    char said = 0;
    EXPECT_EQ(read(hook[0], &said, 1), 1);
    close(hook[0]);
    EXPECT_EQ(testutil::read_text(dir / "elsewhere/item"), "keep");
    EXPECT_EQ(entries_in(dir / "elsewhere"), 1u);
    // Both pending files are gone from the folder they were made in, although its name has changed
    // since.
    EXPECT_EQ(entries_in(dir / "items.moved"), 0u);
}

TEST(StandardFds, ClosedOnesAreOpenedOntoDevNull)
{
    for (int closed = 0; closed <= 2; ++closed) {
        SCOPED_TRACE(closed);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(closed);
            guard_standard_fds();
            // open gives the lowest free number. If the guard had left the gap, this file would
            // land on the closed descriptor, for example 1, and program output would go into it.
            int fd = ::open("/dev/zero", O_RDONLY);
            struct stat st {};
            // fstat shows that the closed number is in use again, and a character device is what
            // /dev/null is.
            bool ok = fd > 2 && fstat(closed, &st) == 0 && S_ISCHR(st.st_mode);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace replace
}  // namespace
