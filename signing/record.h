#pragma once
// The signing record: when VELLUM_RECORD (environment) or the setting
// sign_record names a file, every signing, verifying, key-loading and
// extract/inject command appends one line of JSON to it: when, where and by
// whom it ran, its arguments, the chip, sign state and algorithm, the key it
// used (kind, size or curve, SHA-256 of the public key, file or HSM id
// without any PIN), every file it read or wrote with the SHA-256 of its
// bytes, and its result. Without either setting nothing of this runs.
//
// A command that puts a file in place writes its line just before the first
// such file is renamed into place (record_before_put_in_place); when the line
// cannot be written the file is not put in place and the command fails with
// status RECORD_FAILED. If putting it in place then fails, a second line says
// so. Any other command writes its line when it ends.
//
// Appends are one write per line, under an fcntl lock of the whole record
// (so also between hosts on a shared file system) and synced before the
// command reports success.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The exit status of a command whose record line could not be written.
constexpr int RECORD_FAILED = 74;

// Decides from the environment and setting.ini whether this run is recorded
// (only the command words that sign, verify, load keys or take part in
// offline signing are), and remembers the command line.
void record_begin(int argc, char** argv);
bool record_enabled();

// What the command used and touched. Each is a no-op when not recording.
// A key: the first private key loaded is the one recorded, else the first
// public key. `where` is the key file, or the HSM key id (shown without PIN).
void record_key(EVP_PKEY* key, bool is_private, bool hsm, const std::string& where);
// A file read whole; data is what was read.
void record_read(const std::string& path, const uint8_t* data, size_t size);
// A file written (a new one, an exchange file, or the replacement of one
// read earlier): the SHA-256 of what was written, as 64 hexadecimal digits.
void record_written(const std::string& path, const std::string& sha256_hex, uint64_t size);
void record_written(const std::string& path, const uint8_t* data, size_t size);
// A small input the command read by other means (a loader, a hash file):
// read once more here for its digest.
void record_read_file(const std::string& path);
// The SHA-256 of a file the command read piece by piece.
void record_read_digest(const std::string& path, const std::string& sha256_hex, uint64_t size);

// Called right before the file path is renamed into place: writes the line
// (status 0) if it is not written yet. False (after a line on standard
// output) when the record cannot be written: the caller then drops its
// output. Files of the run's own work folder do not count.
bool record_before_put_in_place(const std::string& path);
// The put-in-place that followed failed: the second line is written at the
// end with the command's status.
void record_put_in_place_failed();

// At the end of the command: writes the line if it is still due, or the
// second line after a failed put-in-place. Returns the status to exit with
// (RECORD_FAILED when a line that was due could not be written).
int record_end(int status);

// SHA-256 of a buffer, as 64 lower-case hexadecimal digits.
std::string sha256_hex(const uint8_t* data, size_t size);
