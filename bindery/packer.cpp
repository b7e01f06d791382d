/*
 * Builds a firmware image and its MD5 file from an INI description. pack_firmware() drives the
 * run: it reads the settings into one STRUCT_LAYOUT, then writes the header block, the IDBlock
 * twice, the user parts and the metadata through one CFirmwareFile. Each step relies on the write
 * position the step before left, so their order is fixed. The partition table needs the data
 * lengths found on the way, which is why the final header comes last, unless begin_digest() could
 * predict it. Helpers print their own error and return a negative code. Nothing takes its final
 * name before write_md5_file().
 */
#include "bindery/packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bindery/fwfile.h"
#include "common/cmIniFile.h"
#include "common/crc.h"
#include "common/formats/ZTBoot.h"
#include "common/formats/idblock.h"
#include "common/os/linux/platform.h"
#include "common/progress.h"
#include "common/source_date.h"

namespace {

constexpr uint64_t kMaxDataLength = UINT32_MAX;  // uiDataLength is 32 bits
constexpr uint32_t kMaxBootSectors = IDB_MAX_BOOT_SECTORS;
constexpr uint32_t kMaxNanoDdrBytes = IDB_NANO_DDR_MAX;

// The entry goes into the partition table as it stands. sFile keeps the name as the configuration
// wrote it, for messages; resolve() has to be applied wherever the file is opened or examined.
struct STRUCT_USER_PART {
    STRUCT_PART_ENTRY entry;
    std::string sFile;
};

// The 64-bit parameter matters: offsets and sizes are 32-bit sector counts, and their byte values
// can exceed 32 bits.
uint64_t sector_bytes(uint64_t sectors) { return sectors * SECTOR_SIZE; }

// Names from the configuration are taken relative to the configuration's
// directory; absolute names stay as written.
std::string resolve(const std::string& baseDir, const std::string& path)
{
    // An empty name stays empty, so opening it fails; joined to baseDir it would name the
    // configuration's directory.
    if (path.empty() || path[0] == '/')
        return path;
    return baseDir + "/" + path;
}

// True when the path names the file being written (links included): reading
// it as an input would copy the half-written image into itself.
bool is_output(const std::string& path, const std::string& imgPath)
{
    return same_file(path, imgPath);
}

// Every failure is one line "Packing Error:<text>" ending in CR LF.
__attribute__((format(printf, 1, 2))) void pack_error(const char* fmt, ...)
{
    // Goes to stdout like the progress messages, so errors and progress keep their order.
    fputs("Packing Error:", stdout);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputs("\r\n", stdout);
}

void output_as_input_error(const std::string& name)
{
    pack_error("%s is the output file!", name.c_str());
}

void write_error(const std::string& path, int err)
{
    pack_error("Writing %s failed,err=%d!", path.c_str(), err);
}

// Reads a file whole, but never more than `limit` bytes: a longer file is
// returned cut at limit, which the caller's size checks then refuse.
bool read_whole(const std::string& path, size_t limit, std::vector<uint8_t>* data, int* err)
{
    if (read_file_upto(path, *data, limit))
        return true;
    *err = errno;
    return false;
}

// Writes the boot code as two identical copies, one at the start of each half of the partition,
// and fills `entry` for the table. Expects the write position at FW_IDBLOCK_MIN_OFFSET and leaves
// it at the partition's end. Returns 0 or a negative code after printing the reason, except for a
// missing section, which returns -1 without a message.
int write_idblock(CFirmwareFile& img, const std::string& imgPath, cm::cmIniFileA& ini,
                  const std::string& configDir, STRUCT_PART_ENTRY* entry)
{
    if (!ini.GetSection("IDBlock"))
        return -1;
    std::memset(entry, 0, sizeof *entry);
    std::strcpy(entry->szName, "idblock");
    entry->emPartType = PART_IDBLOCK;
    entry->uiPartOffset = config_number(ini.GetKeyValue("IDBlock", "PartOffset"));
    entry->uiPartSize = config_number(ini.GetKeyValue("IDBlock", "PartSize"));
    entry->uiPartProperty = config_number(ini.GetKeyValue("IDBlock", "Flag"));
    // A smaller offset is raised, not refused, and the table records the raised value. The area
    // below belongs to the header block and the vendor area.
    if (entry->uiPartOffset < FW_IDBLOCK_MIN_OFFSET)
        entry->uiPartOffset = FW_IDBLOCK_MIN_OFFSET;  // the file already stands there
    else if (!img.fill_to(sector_bytes(entry->uiPartOffset))) {
        write_error(imgPath, img.error());
        return -2;
    }

    std::string ddrName = ini.GetKeyValue("IDBlock", "DDR_Bin");
    std::string loaderName = ini.GetKeyValue("IDBlock", "Loader_Bin");
    std::vector<uint8_t> ddr, loader;
    // One byte more than the largest boot code lets the checks below see
    // an image that is too long without reading all of it.
    const size_t limit = size_t{kMaxBootSectors} * SECTOR_SIZE + 1;
    int err = 0;
    for (const std::string* name : {&ddrName, &loaderName}) {
        if (is_output(resolve(configDir, *name), imgPath)) {
            output_as_input_error(*name);
            return -3;
        }
    }
    if (!read_whole(resolve(configDir, ddrName), limit, &ddr, &err)) {
        pack_error("Opening %s failed,err=%d!", ddrName.c_str(), err);
        return -3;
    }
    if (!read_whole(resolve(configDir, loaderName), limit, &loader, &err)) {
        pack_error("Opening %s failed,err=%d!", loaderName.c_str(), err);
        return -3;
    }

    const bool nano = ini.GetKeyValue("System", "Nano") == "1";
    const uint64_t D = idb_round_sectors(ddr.size());
    const uint64_t L = idb_round_sectors(loader.size());
    // In a nano image the DDR file is limited by its byte count and left out of the boot sector
    // limit below; otherwise both files share that limit as D + L.
    if (nano && ddr.size() > kMaxNanoDdrBytes) {
        pack_error("%s is larger than %u bytes!", ddrName.c_str(), kMaxNanoDdrBytes);
        return -4;
    }
    if ((nano ? L : D + L) > kMaxBootSectors) {
        pack_error("IDBlock boot code of %llu sectors exceeds %u sectors!",
               static_cast<unsigned long long>(nano ? L : D + L), kMaxBootSectors);
        return -4;
    }
    // With D = 24 and L = 100, the normal layout takes IDB_HEADER_SECTORS + 124 sectors. The nano
    // layout takes IDB_NANO_LOADER_SECTOR + 100, because its loader starts at a fixed sector
    // whatever the DDR size. The limits above keep D and L small enough for the 32-bit casts
    // below.
    const uint64_t sectors = nano ? IDB_NANO_LOADER_SECTOR + L : IDB_HEADER_SECTORS + D + L;
    const uint64_t half = entry->uiPartSize / 2;
    // Each copy has to fit in half the partition, rounded down: PartSize 1001 leaves 500 sectors
    // for each. This also ensures that the fill after the first copy moves forward; a longer copy
    // would be partly overwritten by the second.
    if (sectors > half) {
        pack_error("IDBlock of %llu sectors does not fit twice in %u sectors!",
               static_cast<unsigned long long>(sectors), entry->uiPartSize);
        return -5;
    }

    // Zeroed in advance, so whatever the builder does not set is written as zeros.
    std::vector<uint8_t> idb(static_cast<size_t>(sector_bytes(sectors)), 0);
    const auto build = nano ? MakeNanoIDBlockData : MakeIDBlockData;
    int rc = build(ddr.data(), loader.data(), idb.data(), static_cast<uint32_t>(D), static_cast<uint32_t>(L),
                   static_cast<uint32_t>(ddr.size()), static_cast<uint32_t>(loader.size()));
    if (rc != IDB_OK) {
        pack_error("Making idblock failed,err=%d!", rc);
        return -4;
    }
    // Counts both copies, in bytes, but not the zero gap between them.
    entry->uiDataLength = static_cast<uint32_t>(2 * idb.size());

    const uint64_t offset = entry->uiPartOffset;
    // With PartSize 1001 the second copy starts 500 sectors after the first, and the last fill
    // runs to the end of sector 1001, covering the odd sector too. The && chain stops at the first
    // failure, so img.error() belongs to that call.
    if (!img.write(idb.data(), idb.size()) || !img.fill_to(sector_bytes(offset + half)) ||
        !img.write(idb.data(), idb.size()) ||
        !img.fill_to(sector_bytes(offset + entry->uiPartSize))) {
        write_error(imgPath, img.error());
        return -2;
    }
    return 0;
}

// Copies one input file to its partition's offset and sets uiDataLength, which write_metadata()
// later puts into the table. All checks on the file come before the image is touched. On success
// the write position stands at the partition's end, even when the file is shorter.
int write_user_part(CFirmwareFile& img, const std::string& imgPath, const std::string& configDir,
                    STRUCT_USER_PART* part)
{
    STRUCT_PART_ENTRY& e = part->entry;
    printf("Adding %s ...\r\n", adding_name(part->sFile).c_str());
    CFd f(::open(resolve(configDir, part->sFile).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0) {
        pack_error("Opening %s failed,err=%d", part->sFile.c_str(), errno);
        return -1;
    }
    if (is_output(resolve(configDir, part->sFile), imgPath)) {
        output_as_input_error(part->sFile);
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // uiPartSize counts sectors while the file size is in bytes, so the comparison is made in
    // bytes. A file that fills the partition exactly is accepted.
    if (size > sector_bytes(e.uiPartSize)) {
        pack_error("%s (%llu bytes) is larger than partition %.32s (%llu bytes)!",
               part->sFile.c_str(), static_cast<unsigned long long>(size), e.szName,
               static_cast<unsigned long long>(sector_bytes(e.uiPartSize)));
        return -2;
    }
    // A partition can be larger than 4 GiB because its size is in sectors, so the check above does
    // not cover this one. The largest length accepted is 4294967295 bytes.
    if (size > kMaxDataLength) {
        pack_error("%s is 4 GiB or larger, which the partition table cannot record!",
               part->sFile.c_str());
        return -2;
    }
    e.uiDataLength = static_cast<uint32_t>(size);
    ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Usually extends the image with zeros. For a part that starts before the current end it moves
    // back instead, and the copy overwrites what stands there.
    if (!img.fill_to(sector_bytes(e.uiPartOffset))) {
        write_error(imgPath, img.error());
        return -3;
    }
    int copied;
    {
        // The inner scope ends the progress object before any error message below is printed.
        CProgressLine progress("Adding " + adding_name(part->sFile), size);
        copied = img.copy_from(f.get(), size);
    }
    switch (copied) {
    case 0:
        break;
    case 1:
        // An err of 0 here means that the file ended before the size taken by fstat(), so it
        // shrank during the copy.
        pack_error("Reading %s failed,err=%d!", part->sFile.c_str(), img.error());
        return -4;
    default:
        write_error(imgPath, img.error());
        return -3;
    }
    // Widened before adding: as 32-bit numbers, offset 0xFFFFFFFF plus size 1 would wrap to 0 and
    // move the position to the start of the image.
    if (!img.fill_to(sector_bytes(uint64_t{e.uiPartOffset} + e.uiPartSize))) {
        write_error(imgPath, img.error());
        return -3;
    }
    return 0;
}

void fill_vendor_entry(STRUCT_PART_ENTRY* e)
{
    std::memset(e, 0, sizeof *e);
    std::strcpy(e->szName, "vendor");
    e->emPartType = PART_VENDOR;
    e->uiPartOffset = FW_VENDOR_OFFSET;
    e->uiPartSize = FW_VENDOR_SIZE;
    // Offset and size are in sectors, but the data length is in bytes. The whole area counts as
    // data.
    e->uiDataLength = FW_VENDOR_SIZE * SECTOR_SIZE;
}

// The image's partitions: the vendor area, the IDBlock and the user parts.
struct STRUCT_LAYOUT {
    STRUCT_FW_HEADER hdr {};
    STRUCT_PART_ENTRY vendor {};
    STRUCT_PART_ENTRY idblock {};
    std::vector<STRUCT_USER_PART> users;
};

// The first block of the image (header and partition table) for an image of
// `length` bytes; false when the length has no backup table position.
bool build_metadata(STRUCT_LAYOUT& l, uint64_t length, uint8_t block[FW_BLOCK_BYTES])
{
    if (length / SECTOR_SIZE > UINT32_MAX)
        return false;
    STRUCT_FW_HEADER& hdr = l.hdr;
    // The backup table is appended directly at `length`, so its sector number is the image length
    // before any backup is written. Callers have to pass that length, not the final file size.
    hdr.uiBackupPartEntryOffset = static_cast<uint32_t>(length / SECTOR_SIZE);
    std::memset(block, 0, FW_BLOCK_BYTES);
    uint8_t* table = block + sizeof hdr;
    std::memcpy(table, &l.vendor, sizeof l.vendor);
    std::memcpy(table + sizeof l.vendor, &l.idblock, sizeof l.idblock);
    // User entries follow the vendor and IDBlock entries in configuration order; read_user_parts()
    // keeps their number within FW_MAX_USER_PARTS.
    for (size_t i = 0; i < l.users.size(); ++i)
        std::memcpy(table + (i + FW_FIXED_ENTRIES) * sizeof(STRUCT_PART_ENTRY), &l.users[i].entry,
                    sizeof(STRUCT_PART_ENTRY));
    // Covers just the entries in use, not the zero rest of the table, so uiPartEntryCount must
    // already be set.
    hdr.uiPartEntryCrc = crc32(table, hdr.uiPartEntryCount * sizeof(STRUCT_PART_ENTRY));
    hdr.uiHeaderCrc = 0;
    // The header is copied twice on purpose. Its checksum is taken over the bytes in the block
    // that precede uiHeaderCrc, and these include the table checksum, so that one has to be in
    // place first. The second copy adds the finished header checksum.
    std::memcpy(block, &hdr, sizeof hdr);
    hdr.uiHeaderCrc = crc32(block, offsetof(STRUCT_FW_HEADER, uiHeaderCrc));
    std::memcpy(block, &hdr, sizeof hdr);
    return true;
}

int load_config(const std::string& configPath, cm::cmIniFileA& ini)
{
    if (!ini.Load(configPath, false)) {
        pack_error("loading %s failed!", configPath.c_str());
        return -1;
    }
    return 0;
}

// The output names a directory; a path that does not exist stands for a file
// name in its directory part, and that name is ignored.
int output_dir(const std::string& outputPath, std::string* outDir)
{
    *outDir = outputPath;
    struct stat st {};
    if (::stat(outDir->c_str(), &st) != 0) {
        *outDir = dir_of(outputPath);
        if (::stat(outDir->c_str(), &st) != 0) {
            pack_error("Stat %s failed,errno=%d!", outDir->c_str(), errno);
            return -2;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        pack_error("invalid %s!", outDir->c_str());
        return -2;
    }
    // back() is valid here because an empty path cannot pass stat(). The slash lets the caller
    // append file names directly.
    if (outDir->back() != '/')
        *outDir += '/';
    return 0;
}

// Clears the header first, so it has to run before read_user_parts(), which sets the entry count.
// The checksums and the backup offset stay zero until build_metadata().
int read_header(cm::cmIniFileA& ini, const STRUCT_DATETIME& now, STRUCT_FW_HEADER* hdr)
{
    *hdr = {};
    hdr->uiFwTag = FW_TAG;
    hdr->uiSize = sizeof(STRUCT_FW_HEADER);
    hdr->dtReleaseDataTime = now;
    if (!ini.GetSection("System") || !parse_fw_version(ini.GetKeyValue("System", "FwVersion"), &hdr->uiFwVer)) {
        pack_error("Getting FwVersion failed!");
        return -4;
    }
    hdr->uiPartEntrySize = sizeof(STRUCT_PART_ENTRY);
    hdr->uiPartEntryOffset = 1;
    return 0;
}

int read_user_parts(cm::cmIniFileA& ini, STRUCT_LAYOUT* l)
{
    // Numbering starts at 1 and the first missing number ends the list: with UserPart1 and
    // UserPart3 present, only UserPart1 is packed.
    for (unsigned i = 1; i <= 64; ++i) {
        const std::string sec = "UserPart" + std::to_string(i);
        if (!ini.GetSection(sec))
            break;
        // Tested only once another section is found, so exactly FW_MAX_USER_PARTS parts are
        // accepted.
        if (l->users.size() == FW_MAX_USER_PARTS) {
            pack_error("more than %u user partitions (%s)!", FW_MAX_USER_PARTS, sec.c_str());
            return -5;
        }
        STRUCT_USER_PART u {};
        std::string name = ini.GetKeyValue(sec, "Name");
        // Longer names are cut to leave a terminating zero, but a name of exactly the field's size
        // fills it without one. Print szName with a precision, as write_user_part() does.
        if (name.size() > sizeof u.entry.szName)
            name.resize(sizeof u.entry.szName - 1);
        std::memcpy(u.entry.szName, name.data(), name.size());
        u.entry.emPartType = config_number(ini.GetKeyValue(sec, "Type"));
        u.entry.uiPartProperty = config_number(ini.GetKeyValue(sec, "Flag"));
        u.entry.uiPartOffset = config_number(ini.GetKeyValue(sec, "PartOffset"));
        u.entry.uiPartSize = config_number(ini.GetKeyValue(sec, "PartSize"));
        u.sFile = ini.GetKeyValue(sec, "File");
        printf("name=%s,offset=%x,size=%x\r\n", name.c_str(), u.entry.uiPartOffset, u.entry.uiPartSize);
        l->users.push_back(std::move(u));
    }
    if (l->users.empty()) {
        pack_error("Getting UserPart failed!");
        return -5;
    }
    l->hdr.uiPartEntryCount = static_cast<uint32_t>(l->users.size() + FW_FIXED_ENTRIES);
    return 0;
}

int write_header_and_vendor(CFirmwareFile& img, const std::string& imgPath, STRUCT_LAYOUT* l)
{
    // This header only holds the place: it has no checksums or backup offset yet. begin_digest()
    // or write_metadata() overwrites it with the final block.
    if (!img.write(&l->hdr, sizeof l->hdr) || !img.fill_to(FW_BLOCK_BYTES)) {
        write_error(imgPath, img.error());
        return -8;
    }
    fill_vendor_entry(&l->vendor);
    printf("Writing vendor...\r\n");
    // The vendor area gets no data of its own; the gap up to the first possible IDBlock position
    // is simply extended and reads as zeros.
    if (!img.fill_to(sector_bytes(FW_IDBLOCK_MIN_OFFSET))) {
        write_error(imgPath, img.error());
        return -8;
    }
    return 0;
}

// The user parts are about to be copied in order after everything written so
// far. Their sizes tell the final header and table now: written in place
// before the copies, they let the image be hashed as it is written. When the
// parts turn out otherwise (a file changed size, parts out of order), the
// metadata is written at the end as always and the digest reads the image.
// Returns the predicted first block in `block`, or false (nothing changed).
bool begin_digest(CFirmwareFile& img, const std::string& configDir, STRUCT_LAYOUT l,
                  uint8_t block[FW_BLOCK_BYTES])
{
    // Works on its own copy of the layout, so predicted lengths never reach the caller's entries.
    // `length` follows the end the image would have after each part, as write_user_part() will
    // leave it.
    uint64_t length = img.length();
    for (auto& u : l.users) {
        struct stat st {};
        if (::stat(resolve(configDir, u.sFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > kMaxDataLength)
            return false;
        u.entry.uiDataLength = static_cast<uint32_t>(st.st_size);
        if (sector_bytes(u.entry.uiPartOffset) < length)
            return false;  // a part that overlaps the ones before it
        length = sector_bytes(uint64_t{u.entry.uiPartOffset} + u.entry.uiPartSize);
    }
    if (!build_metadata(l, length, block))
        return false;
    const uint64_t pos = img.position();
    // The block has to be written before start_digest(), which reads back what the file holds.
    // Written afterwards, it would change bytes already hashed and end the running digest. If
    // either step fails, the caller drops the prediction and write_metadata() writes the block
    // itself.
    const bool written = img.fill_to(0) && img.write(block, FW_BLOCK_BYTES);
    img.fill_to(pos);  // back where the copies go (inside the file: cannot fail)
    return written && img.start_digest();
}

// Appends the backup, then makes sure the first block is final. Needs uiDataLength set in every
// user entry, so it runs after all parts are copied.
int write_metadata(CFirmwareFile& img, const std::string& imgPath, STRUCT_LAYOUT& l, const uint8_t* predicted)
{
    uint8_t block[FW_BLOCK_BYTES];
    if (!build_metadata(l, img.length(), block)) {
        pack_error("image of %llu bytes is too large for the backup table position!",
                   static_cast<unsigned long long>(img.length()));
        return -8;
    }
    printf("Writing metadata ...\r\n");
    const uint8_t* table = block + sizeof l.hdr;
    // fill_to() with the current length adds nothing but moves the position to the end, where it
    // may not be if a part went back over earlier ones. The backup is the reverse of the front:
    // table first, header last, so the header copy forms the very end of the file.
    if (!img.fill_to(img.length()) || !img.write(table, FW_TABLE_BYTES) || !img.write(block, sizeof l.hdr)) {
        write_error(imgPath, img.error());
        return -8;
    }
    // The first block stands there already when it was known in advance.
    if (predicted && std::memcmp(predicted, block, sizeof block) == 0)
        return 0;
    // Reached without a prediction or when a file changed size since. If hashing was running, this
    // write stops it, and digest() reads the finished file instead.
    if (!img.fill_to(0) || !img.write(block, sizeof block)) {
        write_error(imgPath, img.error());
        return -8;
    }
    return 0;
}

// Both files are complete before either takes its place. The old digest goes
// first and the new one comes last, so that the pair on disk always matches
// or the digest is missing.
int write_md5_file(const std::string& md5Path, const uint8_t* digest, CFirmwareFile& img,
                   const std::string& imgPath)
{
    ReplaceOptions md5Options;
    md5Options.mode = 0644;
    CReplaceFile md5;
    if (!md5.open(md5Path, md5Options)) {
        // Deliberately without a line end: the message has always ended here.
        printf("Packing Error:Opening %s failed,err=%d!", md5Path.c_str(), errno);
        return -10;
    }
    // The file holds the 16 raw digest bytes, not hexadecimal text.
    if (!write_full(md5.fd(), digest, MD5_DIGEST_BYTES) || !md5.finish()) {
        write_error(md5Path, errno);
        return -10;
    }
    // No earlier digest is fine. Any other failure stops here, while the previous image is still
    // in place.
    if (::unlink(md5Path.c_str()) != 0 && errno != ENOENT) {
        write_error(md5Path, errno);
        return -10;
    }
    if (!img.commit()) {
        write_error(imgPath, img.error());
        return -8;
    }
    if (!md5.commit()) {
        write_error(md5Path, errno);
        return -10;
    }
    return 0;
}

}  // namespace

// Packs "major.minor.build" into 8, 8 and 16 bits: "1.2.3" gives 0x01020003. Missing fields count
// as 0 and fields after the third are ignored. Only an empty value fails; text without digits
// reads as 0.
bool parse_fw_version(const std::string& value, uint32_t* version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = value.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(value.substr(start, dot - start));
    // The piece after the last dot counts only if it is not empty, so "1." has one field, like
    // "1".
    if (start < value.size())
        parts.push_back(value.substr(start));
    if (parts.empty())
        return false;

    uint32_t n[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
        const char* p = parts[i].c_str();
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        for (; *p >= '0' && *p <= '9'; ++p)
            n[i] = n[i] * 10 + static_cast<uint32_t>(*p - '0');
    }
    uint32_t v = n[0] << 24;
    if (parts.size() >= 2)
        v |= n[1] << 16;
    if (parts.size() >= 3)
        v |= n[2];
    *version = v;
    return true;
}

// Never reports an error: text without a number gives 0, a value beyond 32 bits gives UINT32_MAX,
// and anything after the digits is ignored.
uint32_t config_number(const std::string& value)
{
    const char* p = value.c_str();
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p == '+' || *p == '-')  // only one sign is allowed
        return 0;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x40" is 64, "64" is 64, but "010" is octal and
    // gives 8.
    unsigned long long v = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || v > UINT32_MAX)
        return UINT32_MAX;
    // A negative number becomes its 32-bit two's complement, so "-1" gives 0xFFFFFFFF. The range
    // check above looks at the size without the sign.
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
}

// Drops everything up to the last backslash, then the last extension: "Image\boot.img" gives
// "boot". A forward slash is not a separator here, so "Image/boot.img" gives "Image/boot".
std::string adding_name(const std::string& file)
{
    std::string s = file;
    size_t bs = s.rfind('\\');
    if (bs != std::string::npos)
        s.erase(0, bs + 1);
    size_t dot = s.rfind('.');
    if (dot != std::string::npos)
        s.erase(dot);
    return s;
}

// The environment value and the clock are passed in, so the result does not depend on hidden
// reads. A fixed SOURCE_DATE_EPOCH lets repeated runs record the same time.
STRUCT_DATETIME release_time(const char* sourceDateEpoch, time_t now)
{
    // Without a local time the broken-down time stays all zero, which the
    // record shows as year 1900, month 1, day 0.
    struct tm tmv {};
    release_tm(sourceDateEpoch, now, tmv);
    const STRUCT_RELEASE_TIME t = release_time_of(tmv);
    STRUCT_DATETIME dt {};
    dt.year = t.usYear;
    dt.month = t.ucMonth;
    dt.day = t.ucDay;
    dt.hour = t.ucHour;
    dt.min = t.ucMinute;
    dt.sec = t.ucSecond;
    return dt;
}

// Returns 0 or a negative code that tells the failed stage; the message is already printed by
// then. Any return before write_md5_file() leaves an earlier image and digest as they were, since
// the new image still has its temporary name.
int pack_firmware(const std::string& configPath, const std::string& outputPath)
{
    const STRUCT_DATETIME now = release_time(std::getenv("SOURCE_DATE_EPOCH"), std::time(nullptr));
    const std::string configDir =
        configPath.find('/') == std::string::npos ? get_program_dir() : dir_of(configPath);

    cm::cmIniFileA ini;
    if (int rc = load_config(configPath, ini))
        return rc;
    std::string outDir;
    if (int rc = output_dir(outputPath, &outDir))
        return rc;
    const std::string imgPath = outDir + "Firmware.img";
    const std::string md5Path = outDir + "Firmware.md5";

    CFirmwareFile img;
    if (!img.create(imgPath)) {
        pack_error("Opening %s failed,err=%d!", imgPath.c_str(), img.error());
        return -3;
    }

    STRUCT_LAYOUT layout;
    if (int rc = read_header(ini, now, &layout.hdr))
        return rc;
    if (int rc = read_user_parts(ini, &layout))
        return rc;
    if (int rc = write_header_and_vendor(img, imgPath, &layout))
        return rc;

    printf("Writing idblock...\r\n");
    if (write_idblock(img, imgPath, ini, configDir, &layout.idblock) != 0)
        return -6;
    uint8_t predicted[FW_BLOCK_BYTES];
    const bool known = begin_digest(img, configDir, layout, predicted);
    // Taken by reference, because write_user_part() stores each data length in the entry that
    // write_metadata() then puts into the table.
    for (auto& u : layout.users)
        if (write_user_part(img, imgPath, configDir, &u) != 0)
            return -7;
    if (int rc = write_metadata(img, imgPath, layout, known ? predicted : nullptr))
        return rc;

    printf("Generating hash file...\r\n");
    // close() has to come before digest(), which may reopen the temporary file by name, and it
    // brings late write errors to light before the image replaces anything.
    if (!img.close()) {
        write_error(imgPath, img.error());
        return -8;
    }
    uint8_t digest[MD5_DIGEST_BYTES];
    if (!img.digest(digest)) {
        pack_error("Generating hash failed!");
        return -9;
    }
    if (int rc = write_md5_file(md5Path, digest, img, imgPath))
        return rc;

    printf("Generating firmware OK.\r\n");
    return 0;
}
