#pragma once
// Helpers shared by the signing and verifying commands: replacing a file so that a reader only ever sees the old or the new
// content, the offline exchange files, and the small fields every secure
// header carries (nonce, chip tag).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Whole files are read with read_whole_file, written with write_whole_file.
#include "common/os/linux/platform.h"

// Offline signing state, from the sign_state setting.
enum ENUM_SIGN_MODE { SIGN_MODE_LOCAL, SIGN_MODE_EXTRACT, SIGN_MODE_INJECT };
ENUM_SIGN_MODE sign_mode_of(const std::string& state);
// Reads sign_state; false after printing "failed to get sign state".
bool read_sign_mode(ENUM_SIGN_MODE& mode);


// True when path opens for reading, and for writing too with for_write;
// false with errno kept. The commands that replace their input check this
// first, so a file they could not write back is refused before any work.
bool can_open(const std::string& path, bool for_write);

// An input that the run may replace is resolved once, when it is read: the
// file (through links) and its folder stay open for the rest of the run, and
// replace_file, replace_file_from and open_replacement later write into that
// folder, over that file only. When the name no longer names the file read
// (swapped for another file or a link meanwhile) they refuse with ESTALE,
// after printing "<path> is no longer the file this run read: left as it
// is", and nothing changes.
// hold_input_file opens path so; false with errno.
bool hold_input_file(const std::string& path, bool for_write);
// As read_whole_file, through hold_input_file.
bool read_input_file(const std::string& path, std::vector<uint8_t>& data, bool for_write = true);
// A path that opens the held file itself (path when it is not held).
std::string held_input_path(const std::string& path);

// Writes data to a temporary file beside path and renames it over path, so an
// interrupted run leaves either the old or the new file. The old file's mode
// is kept. Returns false (errno kept, nothing changed) on failure.
bool replace_file(const std::string& path, const uint8_t* data, size_t size);
inline bool replace_file(const std::string& path, const std::vector<uint8_t>& data)
{
    return replace_file(path, data.data(), data.size());
}

// Writes a new file (created or truncated). Returns false with errno kept.
bool write_new_file(const std::string& path, const uint8_t* data, size_t size);

// Name of the exchange file of signature index (1 or 2) of an input with the
// base name base: "si_<base>_0<index>.bin".
std::string exchange_name(const std::string& base, int index);

// Writes the exchange file dir + name. A symbolic link, a file with a second
// hard link or anything but a plain file at that name is refused with a line
// saying so, and never written through. false after printing
// "failed to create <name>,err=<errno>".
bool write_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                         size_t size);
// An extract run's output: prints "extract data into <name>..." and writes
// the exchange file.
bool extract_exchange_file(const std::string& dir, const std::string& name, const uint8_t* data,
                           size_t size);

// Result of reading an inject file.
enum ENUM_INJECT_RESULT { INJECT_OK, INJECT_MISSING, INJECT_OPEN, INJECT_SIZE };
// The commands number their inject failures in a row: 0 for INJECT_OK, else
// missing for INJECT_MISSING, missing - 1 for INJECT_OPEN, missing - 2 for
// INJECT_SIZE.
int inject_code(ENUM_INJECT_RESULT result, int missing);

// Reads the signature file dir + name of an inject run. Its size must be one
// of sizes; a file of 64 bytes (EC or SM2 r||s) is kept as read, any other is
// reversed when reverse is true. Prints the failure lines of the offline
// workflow ("... is not exist", "failed to open ...", "... is an invalid
// signature"); prints nothing on success.
ENUM_INJECT_RESULT read_inject_file(const std::string& dir, const std::string& name,
                                    std::initializer_list<size_t> sizes, bool reverse,
                                    std::vector<uint8_t>& sig);

// Stores the sign_nonce setting into 8 bytes: "0x..." as a 64-bit
// little-endian number, anything else as up to 8 characters, empty as zeros.
void put_sign_nonce(uint8_t* field8);

// The sign_flag and sign_soft_version settings; 0 when they cannot be read.
uint32_t sign_flag_value();
uint32_t sign_version_value();

// True when the current chip (select_chip) is in the chip set named key.
bool current_chip_in(const char* key);

// Joins a directory and a name with exactly one "/".
std::string path_join(const std::string& dir, const std::string& name);

// The sign data directory (dir) and the work directory work =
// <run folder>/name, made empty. The run folder is made fresh for each run
// (a random name, mode 0700, locked and marked as this run's) in the sign
// data directory, or in TMPDIR (else /tmp) when that directory may not be
// written or its folders cannot be locked, so parallel runs never share one;
// it is removed with all it holds, by descriptor and name, at exit and when
// SIGINT, SIGTERM or SIGHUP ends the run. Links in it are removed as links,
// never followed. Before making its own, a run removes the folders of killed
// runs that it can prove were theirs (see remove_abandoned_run_dirs). false
// when there is no sign data directory, or after printing
// "failed to prepare <work>,err=<errno>".
bool prepare_work_dir(const std::string& name, std::string& dir, std::string& work);

// This run's work folder, "" before prepare_work_dir made one.
std::string run_work_dir();
// Removes this run's work folder now (it is also removed at exit).
void end_run_work_dir();

// Repacking keeps the release time of the input: when SOURCE_DATE_EPOCH is
// not set, it is set (for the packers this run starts) from the release time
// of a container or update image header, read as UTC. Invalid times are
// ignored.
struct STRUCT_RELEASE_TIME;
void keep_release_time(const STRUCT_RELEASE_TIME& t);

// Copies the file src over path through a temporary file beside path and a
// rename. false (errno kept, path unchanged) on failure.
bool replace_file_from(const std::string& path, const std::string& src);
// Opens the replacement of the file path names (through links, keeping its
// mode) as replace_file writes it; the caller writes it and commits.
// Puts an output made with COutputFile in place after the signing record
// (when kept) has its line; data is all that was written to it.
bool commit_output(COutputFile& output, const std::string& path, const uint8_t* data, size_t size);
// The signing record's digest of an input held by read_input_file or
// hold_input_file, read through the held descriptor (a no-op without a
// record).
void record_held_input(const std::string& path);
bool open_replacement(CReplaceFile& file, const std::string& path);
// Commits what open_replacement opened; false with errno (ESTALE with the
// line above when the input's name changed).
bool commit_replacement(CReplaceFile& file, const std::string& path);
