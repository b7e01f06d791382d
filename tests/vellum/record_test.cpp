// The signing record: one JSON line per command, checked against its schema
// by an outside JSON reader, with the digests of the files compared with
// SHA-256 of the files themselves.
#include <sys/wait.h>
#include <unistd.h>

#include "vellum/hsm_env.h"
#include "vellum/update_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

std::string hex(const Bytes& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

std::string sha256_of_file(const std::string& path) { return hex(sha256(read_file(path))); }

// Checks every line of the record against the schema and prints, per line,
// "command status state" and then "path role before after size" per file.
// Exit status 1 with the reason when a line is not as documented.
const char kSchema[] = R"PY(
import json, re, sys
hexre = re.compile(r'^[0-9a-f]{64}$')
def need(c, why):
    if not c:
        print("schema: " + why); sys.exit(1)
for n, line in enumerate(open(sys.argv[1], encoding="latin-1")):
    need(line.endswith("\n"), "line %d is not whole" % n)
    d = json.loads(line)
    for k in ("time", "tool", "host", "user", "command", "args", "chip", "state", "algo", "key", "files", "result"):
        need(k in d, "no %s in line %d" % (k, n))
    need(re.match(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$', d["time"]), "time " + d["time"])
    need(re.match(r'^vellum \(fwtools\) \d+\.\d+\.\d+$', d["tool"]), "tool " + d["tool"])
    need(d["state"] in ("local", "extract", "inject"), "state")
    need(d["algo"] in ("rsa", "ec", "sm2"), "algo")
    need(isinstance(d["args"], list), "args")
    k = d["key"]
    if k is not None:
        need(k["kind"] in ("rsa", "ec", "sm2"), "key kind")
        need(("bits" in k) if k["kind"] == "rsa" else ("curve" in k), "key size")
        need(hexre.match(k["public_sha256"]), "key digest")
        need(k["source"] in ("file", "hsm"), "key source")
        need(("hsm_id" in k) == (k["source"] == "hsm"), "hsm id")
    r = d["result"]
    need(isinstance(r["status"], int) and isinstance(r["code"], int) and isinstance(r["message"], str), "result")
    print("%s %d %s %s" % (d["command"], r["status"], d["state"], (k or {}).get("public_sha256", "-")))
    for f in d["files"]:
        need(f["role"] in ("input", "output", "exchange"), "role")
        for s in ("sha256_before", "sha256_after"):
            need(f[s] is None or hexre.match(f[s]), s)
        print("  %s %s %s %s %d" % (f["path"], f["role"], f["sha256_before"], f["sha256_after"], f["size"]))
)PY";

struct Line {
    std::string command, state, key;
    int status = -1;
    struct File {
        std::string path, role, before, after;
    };
    std::vector<File> files;
};

std::vector<Line> read_record(const std::string& record)
{
    const std::string script = record + ".check.py";
    write_file(script, std::string(kSchema));
    RunResult r = testutil::sh("python3 '" + script + "' '" + record + "'");
    EXPECT_EQ(r.status, 0) << r.out << testutil::read_text(record);
    std::vector<Line> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        if (l.compare(0, 2, "  ") == 0 && !lines.empty()) {
            Line::File f;
            w >> f.path >> f.role >> f.before >> f.after;
            lines.back().files.push_back(f);
        } else {
            Line line;
            w >> line.command >> line.status >> line.state >> line.key;
            lines.push_back(line);
        }
    }
    return lines;
}

const Line::File* file_of(const Line& l, const std::string& path)
{
    for (const Line::File& f : l.files)
        if (f.path == path)
            return &f;
    return nullptr;
}

// One command of the table: what it is given and what the record must say
// of the file it works on.
struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* state;      // sign_state while it runs
    std::string file;       // the file it works on ("" when none)
    const char* role;       // its role in the line
    bool changes;           // whether the run changes the file
};

TEST(SignRecord, OneLinePerCommandWithTheDigestsOfItsFiles)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    const std::string record = env.path("record.jsonl");
    env.set_environ({"VELLUM_RECORD=" + record});
    const std::string ldr = env.path("l.bin"), uboot = env.path("u.img"), hash = env.path("h.bin");
    write_file(ldr, make_loader(new_loader()));
    write_file(uboot, uboot_img());
    write_file(hash, pattern(32, 9));
    const std::string update = make_update(env, make_loader(new_loader()), true);
    // A new-format IDBlock whose header covers the one item behind it, and a
    // DDR test config.
    const std::string idb = env.path("idb.bin"), ddr = env.path("ddr.bin"), ldr2 = env.path("l2.bin");
    Bytes idb_bytes = ztns_header(1);
    const Bytes item = pattern(4096, 21);
    put_item(idb_bytes, 0, 4, item);
    idb_bytes.insert(idb_bytes.end(), item.begin(), item.end());
    write_file(idb, idb_bytes);
    write_file(ddr, ddr_test_config());
    write_file(ldr2, make_loader(new_loader()));
    const std::string home = env.dir() + "/";
    const std::vector<Case> cases = {
        {"kk", {"kk", "--out=" + env.path("keys")}, "", env.path("keys/public_key.pem"), "output", true},
        {"lk", {"lk", "--key=" + env.key().priv, "--pubkey=" + env.key().pub}, "", "", "", false},
        {"sl", {"sl", "--loader=" + ldr}, "", ldr, "output", true},
        {"vl", {"vl", "--loader=" + ldr}, "", ldr, "input", false},
        {"otp", {"otp", "--loader=" + ldr, env.path("otp.bin")}, "", env.path("otp.bin"), "output", true},
        {"si", {"si", "--img=" + uboot}, "", uboot, "output", true},
        {"vi", {"vi", "--img=" + uboot}, "", uboot, "input", false},
        {"sh", {"sh", "--hash=" + hash}, "", home + "h.sign.ec", "output", true},
        {"vh", {"vh", "--sign=" + home + "h.sign.ec", "--hash=" + hash}, "", hash, "input", false},
        {"sf", {"sf", "--firmware=" + update}, "", update, "output", true},
        {"vf", {"vf", "--firmware=" + update}, "", update, "input", false},
        {"si extract", {"si", "--img=" + uboot}, "extract", env.out_dir() + "si_u_01.bin", "exchange", true},
        {"si inject", {"si", "--img=" + uboot}, "inject", uboot, "output", true},
        {"sd", {"sd", "--cfg=" + ddr}, "", ddr, "output", true},
        {"vd", {"vd", "--cfg=" + ddr}, "", ddr, "input", false},
        {"sb", {"sb", "--idb=" + idb}, "", idb, "output", true},
        {"vb", {"vb", "--idb=" + idb}, "", idb, "input", false},
        {"mcr", {"mcr", "--key=" + env.key().priv, "--pubkey=" + env.key().pub, env.path("cert.bin")}, "",
         env.path("cert.bin"), "output", true},
        {"sl extract", {"sl", "--loader=" + ldr2}, "extract", env.out_dir() + "si_flash_head.bin", "exchange", true},
        {"sl inject", {"sl", "--loader=" + ldr2}, "inject", ldr2, "output", true},
    };
    testutil::fs::create_directory(env.path("keys"));
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("sign_state", c.state);
        if (std::string(c.name) == "sh")
            env.use_key("ec");
        if (std::string(c.name) == "si inject")
            outside_sign(env.out_dir() + "si_u_01.bin", "pss", env.key());
        if (std::string(c.name) == "sl inject")
            for (const char* x : {"si_usb_head.bin", "si_flash_head.bin"})
                outside_sign(env.out_dir() + x, "pss", env.key());
        const std::string before = c.file.empty() || !testutil::fs::exists(c.file) ? "" : sha256_of_file(c.file);
        RunResult r = env.vellum(c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<Line> lines = read_record(record);
        ASSERT_EQ(lines.size(), ++expected);
        const Line& l = lines.back();
        EXPECT_EQ(l.command, c.args[0]);
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(l.state, *c.state ? c.state : "local");
        if (c.file.empty())
            continue;
        const Line::File* f = file_of(l, c.file);
        ASSERT_TRUE(f) << testutil::read_text(record);
        EXPECT_EQ(f->role, c.role);
        EXPECT_EQ(f->after, sha256_of_file(c.file));
        if (before.empty()) {
            EXPECT_EQ(f->before, "None");  // a new file
        } else if (std::string(c.role) != "exchange") {
            EXPECT_EQ(f->before, before);
            EXPECT_EQ(f->before != f->after, c.changes);
        }
        if (std::string(c.name) == "vh")
            env.use_key("rsa");
    }
    // The key of a signing line is the selected pair's public key.
    std::vector<Line> lines = read_record(record);
    Pkey pub = env.pub();
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pub.get(), &der);
    const std::string pub_sha = hex(sha256(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    EXPECT_EQ(lines[2].key, pub_sha);  // sl
    // Nothing taken from a private key: kk's private key file has no digest.
    const std::string text = testutil::read_text(record);
    EXPECT_NE(text.find("\"path\": \"" + env.path("keys/private_key.pem") + "\", \"role\": \"output\", "
                        "\"sha256_before\": null, \"sha256_after\": null"),
              std::string::npos)
        << text;
}

TEST(SignRecord, WithoutARecordNothingChanges)
{
    VellumEnv a, b;
    for (VellumEnv* e : {&a, &b})
        e->set("select_chip", "NEW");
    b.set("sign_record", "");
    write_file(a.path("l.bin"), make_loader(new_loader()));
    write_file(b.path("l.bin"), make_loader(new_loader()));
    RunResult plain = a.vellum({"sl", "--loader=" + a.path("l.bin")});
    b.set_environ({"VELLUM_RECORD=" + b.path("record.jsonl")});
    RunResult recorded = b.vellum({"sl", "--loader=" + b.path("l.bin")});
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(recorded.status, 0);
    // The same lines, the paths aside.
    std::string shown = recorded.out;
    for (size_t at; (at = shown.find(b.dir())) != std::string::npos;)
        shown.replace(at, b.dir().size(), a.dir());
    EXPECT_EQ(shown, plain.out);
    EXPECT_FALSE(testutil::fs::exists(a.path("record.jsonl")));
    // The setting names a record as well, relative to the settings folder.
    b.set_environ({});
    b.set("sign_record", "audit.jsonl");
    EXPECT_EQ(b.vellum({"vl", "--loader=" + b.path("l.bin")}).status, 0);
    EXPECT_EQ(read_record(b.path("audit.jsonl")).size(), 1u);
}

TEST(SignRecord, AFailedRecordFailsTheCommandAndLeavesTheInput)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    const std::string ldr = env.path("l.bin");
    const Bytes in = make_loader(new_loader());
    write_file(ldr, in);
    // A folder where the record should be: it cannot be appended to.
    testutil::fs::create_directory(env.path("record"));
    env.set_environ({"VELLUM_RECORD=" + env.path("record")});
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 74) << r.out;
    EXPECT_TRUE(r.out.find("failed to write the signing record " + env.path("record")) != std::string::npos) << r.out;
    EXPECT_EQ(read_file(ldr), in);
    EXPECT_EQ(env.vellum({"vl", "--loader=" + ldr}).status, 74);
}

TEST(SignRecord, ParallelJobsKeepEveryLineWhole)
{
    constexpr int kJobs = 16, kRuns = 4;
    VellumEnv env;
    env.set("select_chip", "NEW");
    const std::string record = env.path("record.jsonl");
    env.set_environ({"VELLUM_RECORD=" + record});
    const std::string first = env.path("l.bin");
    write_file(first, make_loader(new_loader()));
    ASSERT_EQ(env.vellum({"sl", "--loader=" + first}).status, 0);
    std::vector<std::string> loaders;
    for (int j = 0; j < kJobs; ++j) {
        loaders.push_back(env.path("l" + std::to_string(j) + ".bin"));
        write_file(loaders.back(), read_file(first));
    }
    testutil::fs::remove(record);
    std::vector<std::vector<std::string>> argvs;
    for (const std::string& l : loaders)
        argvs.push_back({env.path("vellum"), "vl", "--loader=" + l});
    for (int k = 0; k < kRuns; ++k)
        for (const RunResult& r : testutil::run_all(argvs, env.dir(), {"VELLUM_RECORD=" + record}))
            ASSERT_EQ(r.status, 0) << r.out;
    std::vector<Line> lines = read_record(record);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kJobs * kRuns));
    for (const std::string& l : loaders) {
        size_t n = 0;
        for (const Line& line : lines)
            n += file_of(line, l) != nullptr;
        EXPECT_EQ(n, static_cast<size_t>(kRuns)) << l;
    }
}

TEST(SignRecord, FwinfoFindsTheLineThatMadeAFile)
{
    VellumEnv env;
    env.set("select_chip", "NEW");
    const std::string record = env.path("record.jsonl");
    env.set_environ({"VELLUM_RECORD=" + record});
    const std::string ldr = env.path("l.bin"), unsigned_ldr = env.path("plain.bin");
    write_file(ldr, make_loader(new_loader()));
    write_file(unsigned_ldr, make_loader(new_loader()));
    ASSERT_EQ(env.vellum({"sl", "--loader=" + ldr}).status, 0);
    RunResult r = testutil::run({testutil::bin("fwinfo"), "--record=" + record, ldr, unsigned_ldr});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.find("record: vellum sl at ") != std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("record: no line of the record made this file (sha256 " + sha256_of_file(unsigned_ldr) +
                           ")") != std::string::npos)
        << r.out;
    r = testutil::run({testutil::bin("fwinfo"), "--json", "--record=" + record, ldr});
    EXPECT_EQ(r.status, 0);
    write_file(env.path("doc.json"), r.out);
    RunResult parsed = testutil::sh("python3 -c \"import json,sys; d=json.load(open(sys.argv[1]));"
                                    "print(d['records'][0]['lines'][0]['command'])\" '" +
                                    env.path("doc.json") + "'");
    EXPECT_EQ(parsed.out, "sl\n") << r.out;
}

TEST(SignRecord, AnHsmKeyIsNamedWithoutItsPin)
{
    if (std::string missing = hsmtest::missing_tools(); !missing.empty())
        GTEST_SKIP() << missing;
    const char kPin[] = "864213";
    VellumEnv env;
    const std::string dir = env.dir();
    const std::string conf = hsmtest::make_token(dir, "rec", kPin);
    ASSERT_FALSE(conf.empty());
    hsmtest::write_openssl_cnf(dir + "/openssl.cnf", hsmtest::softhsm_module());
    const std::string record = env.path("record.jsonl");
    env.set_environ({conf, "ASAN_OPTIONS=detect_leaks=0", "VELLUM_RECORD=" + record});
    env.set("using_hsm", "true");
    env.set("hsm_engine_id", "pkcs11");
    env.set("hsm_private_key_id", std::string("pkcs11:token=rec;object=sig;pin-value=") + kPin);
    env.set("hsm_public_key_id", "pkcs11:token=rec;object=sig");
    env.set("select_chip", "NEW");
    const std::string ldr = env.path("l.bin");
    write_file(ldr, make_loader(new_loader()));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string text = testutil::read_text(record);
    EXPECT_EQ(text.find(kPin), std::string::npos) << text;
    EXPECT_NE(text.find("\"source\": \"hsm\", \"hsm_id\": \"pkcs11:token=rec;object=sig;pin-value=***\""),
              std::string::npos)
        << text;
    EXPECT_EQ(read_record(record).size(), 1u);
}

}  // namespace
}  // namespace signtest
