#pragma once
// The signing and verifying operations behind vellum's commands. Each
// returns 0 on success or the negative code its command defines, and says
// its lines through common/say.h; a caller takes the two as one result with
// result_of (signing/result.h): vellum's command handlers print the lines as
// they come and turn the code into the exit status, fwinfo keeps them. "inject file" codes come in threes
// (inject_code): the file is missing, unreadable, of a wrong size.
#include <string>

// si: -1 the image cannot be opened, or the signed image not written back;
// -2 its first 8 bytes unreadable; -3 a kind that is not signed (one line
// names it); then the codes of the kind's signer (sign_uboot_image,
// sign_trust_image, sign_boot_android_image): -4 sign_state unreadable; -5
// no sign data directory (extract, inject); -7 header cut short; -8, -9 the
// first, second exchange file not written; -10/-11/-12 inject file; -13 the
// first signature not made (or a U-Boot digest length other than 20 or 32);
// -14 the second one not made; -15 the signed image does not verify; -19
// the Android signature block's place holds other data; -22 an Android
// header version other than 0-2 and the 0x100 form; trust images: -16/-17
// signing kind / digest form not supported, -18 the signature offset is not
// behind the components, -20 the signed data lies outside the file, -21
// digest failed.
int sign_image(const std::string& img);
// vi: -1, -2, -3 as si (-3 only for a kind that is not signed); then the
// codes of the kind's check: -1 header cut short (U-Boot, Android); trust
// images -7, -16, -17, -18, -20, -21 as si; -22 as si; -2 not signed; -9
// signature length not 256; -10 the marker behind the signatures neither
// "PSS " nor zero; -4, -6 the first, second signature cut short; -5 the
// first signature does not check (or a U-Boot digest length other than 20
// or 32); -7 the Android second signature does not check; -13 the trust
// signature does not check; -8 the content changed (a copy differs from the
// first, an Android part does not match the image id or lies outside the
// image).
int verify_image(const std::string& img);
// sl (old format): -1 no work directory; codes of read_loader; -6 codes of
// find_old_entries; -7..-11 the loader does not unpack, a part is
// unreadable; -12 sign_state unreadable; extract: -26/-27 the USB/flash
// header not built, -14/-15 its exchange file or part file not written;
// inject: -16 the loader is not marked signed, -18/-19/-20 and -22/-23/-24
// the USB and flash inject files (the middle code also when the header
// file is unusable); local: -28/-29 the USB/flash header not built or not
// written; -25 packing failed or the loader not written; -30 the signed
// loader does not verify.
int sign_loader(const std::string& loader);
// sl (new format): -1 no work directory; codes of read_loader; -6/-7 codes
// of open_new_heads; -8 sign_state unreadable; extract: -26/-27 the
// USB/flash header not built, -9/-10 its exchange file not written; inject:
// -11 the loader is not marked signed, -13/-14/-15 and -16/-17/-18 the USB
// and flash inject files; local: -28/-29 the USB/flash header not built;
// -30 the signed loader does not verify; -31 (every mode, before anything
// is signed) an entry lies outside every item of the heads, or is a 472
// entry; -4 the loader not written.
int sign_new_loader(const std::string& loader);
// sl, and the loader step of sf: sign_new_loader when the selected chip is
// in new_idb, else sign_loader (no chip selected: the old format). A loader
// whose own format says otherwise (UsbHead/FlashHead entries present or
// not) is refused before anything is touched, with a line saying what to
// set: -32. Otherwise the signer's codes.
int sign_loader_for_chip(const std::string& loader);
// vl: codes of unpack_signed_loader; old format: -12/-13 the UsbDataVRL
// header unreadable / its signature does not check, -14/-15 the same for
// FlashData; new format: -8/-9 UsbHead, -10/-11 FlashHead; -17 an entry
// lies outside every signed item of the heads (any 472 entry does); -16 the
// content changed after signing.
int verify_loader(const std::string& loader);
// sb (old IDBlock): -1 cannot open, or the result not written; -3 cannot
// read; -4/-5 codes of split_old_idb; -6 sign_state unreadable; extract: -7
// no sign data directory, -26 header not built, -8 exchange file not
// written; inject: -9 not signed before, -10 no sign data directory,
// -11/-12/-13 inject file; local: -27 header not built; -28 the signed
// IDBlock does not verify.
int sign_idb(const std::string& idb);
// sb (new IDBlock): -1, -3 as sign_idb; -4 no new-format header tag; -5
// sign_state unreadable; extract: -6 no sign data directory, -26 header not
// built, -7 exchange file not written; inject: -8 the header is not signed,
// -9 no sign data directory, -10/-11/-12 inject file; local: -27 header not
// built; -28 the signed IDBlock does not verify.
int sign_new_idb(const std::string& idb);
// vb: -1, -3 as sign_idb; new-format header: -4 the signature does not check,
// -7 the item table is invalid or an item changed or lies outside; old IDBlock:
// -6 invalid tag or the signature does not check, -5 not signed, -7 the content
// changed (or the sizes do not fit).
int verify_idb(const std::string& idb);
// mcr: -1 sign_state unreadable; -2 no sign data directory; extract: -3 cert
// not built, -4/-5 the cert / hash file not written; inject: -7/-8/-9 inject
// file, -10 cert file missing, -11 cert file unreadable or not replaced,
// -12 wrong size, -13 wrong magic, -15 the cert does not verify; local: -12
// cert not built, -15 a cert signed with the configured key does not
// verify, -14 the output not written.
int create_cert(const std::string& key, const std::string& pubkey, const std::string& out);
// sd: -1 cannot open, or the result not written; -2 cannot read or shorter than
// its header; -3 not a DDR test config, or the boot test item (or the header of
// a signed file) lies outside; -6 CRC wrong; -7 sign_state unreadable; extract:
// -8 header not built, -11 no sign data directory, -9 exchange file not
// written; inject: -10 not signed before, -11 no sign data directory,
// -12/-13/-14 inject file; local: -8 header not built; -15 the signed file does
// not verify.
int sign_ddr(const std::string& cfg);
// vd: -1, -2, -3 as sign_ddr; -7 not signed; -5 too short for a secure header;
// -6 CRC wrong, or the item CRC in an old header; -8 the item CRC in a
// new-format header; -9 the signature does not check; -10 the boot test item
// changed.
int verify_ddr(const std::string& cfg);
// sf: -1 no work directory; -2/-3/-4 the image cannot be opened, read, has
// no update image tag; -5..-8 the image or its package does not unpack (in
// this process: -5 the image or loader unreadable or the input digest
// wrong, -8 the package does not unpack); -9 the loader not signed; -10 an
// image not signed; -11 the package not repacked, or it differs from the
// input beyond the signed images; -12 the update image not packed or not
// written; -13 the update digest not signed (codes of sign_firmware_hash
// are not passed on).
int sign_firmware(const std::string& firmware);
// vf: -1 no work directory; -2/-3/-4 as sf; -5 not signed; -6 the digest
// field does not match the content, or its signature does not check; -7..-10
// the image or its package does not unpack; -11 the loader does not verify;
// -10 an image does not verify; -12 the package's item list differs from
// the image's.
int verify_firmware(const std::string& firmware);
// otp: codes of unpack_signed_loader; -8 the output cannot be created (or
// is the loader itself), the digest or the write failed; -9/-10 the
// new/old flash stage header unreadable.
int extract_otp(const std::string& loader, const std::string& out, bool hash);
