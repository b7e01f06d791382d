// Signing through a network HSM: p11-kit server exports a SoftHSM2 token on
// a unix socket, and vellum's openssl.cnf loads p11-kit's client module in
// place of the token module. vellum never sees the token's files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "vellum/hsm_env.h"
#include "vellum/update_env.h"

namespace signtest {
namespace {

using testutil::read_file;
using testutil::write_file;

const char kPin[] = "864209";

std::string client_module()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so", "/usr/lib/pkcs11/p11-kit-client.so"})
        if (testutil::fs::exists(p))
            return p;
    return "";
}

// p11-kit server in the foreground, serving the token of softhsm_conf on
// socket; stopped by stop() or at the end of the scope.
class CTokenServer {
public:
    CTokenServer(const std::string& softhsm_conf, const std::string& socket, const std::string& log)
        : m_socket(socket)
    {
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0)
                dup2(fd, 1), dup2(fd, 2);
            putenv(const_cast<char*>(softhsm_conf.c_str()));
            execlp("p11-kit", "p11-kit", "server", "-f", "-n", socket.c_str(), "--provider",
                   hsmtest::softhsm_module().c_str(), "pkcs11:token=net", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~CTokenServer() { stop(); }
    CTokenServer(const CTokenServer&) = delete;
    CTokenServer& operator=(const CTokenServer&) = delete;

    // Waits up to 10 s for the socket.
    bool ready() const
    {
        for (int i = 0; i < 200 && m_pid > 0; ++i) {
            if (testutil::fs::exists(m_socket))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    std::string m_socket;
    pid_t m_pid = -1;
};

TEST(SignNetHsm, LoaderAndUpdateImageSignedThroughTheServer)
{
    if (std::string missing = hsmtest::missing_tools(); !missing.empty())
        GTEST_SKIP() << missing;
    if (!testutil::have_tool("p11-kit") || client_module().empty())
        GTEST_SKIP() << "p11-kit or p11-kit-modules is not installed";
    VellumEnv env;
    const std::string dir = env.dir();
    const std::string conf = hsmtest::make_token(dir, "net", kPin);
    ASSERT_FALSE(conf.empty());
    CTokenServer server(conf, dir + "/hsm.sock", dir + "/server.log");
    ASSERT_TRUE(server.ready()) << testutil::read_text(dir + "/server.log");

    hsmtest::write_openssl_cnf(dir + "/openssl.cnf", client_module());
    // No SOFTHSM2_CONF: the token is reached through the socket only. Leak
    // detection is off as in the local HSM test (the engine's own allocations).
    env.set_environ({"P11_KIT_SERVER_ADDRESS=unix:path=" + dir + "/hsm.sock", "ASAN_OPTIONS=detect_leaks=0"});
    env.set("using_hsm", "true");
    env.set("hsm_engine_id", "pkcs11");
    env.set("hsm_private_key_id", std::string("pkcs11:token=net;object=sig;pin-value=") + kPin);
    env.set("hsm_public_key_id", "pkcs11:token=net;object=sig");
    env.set("select_chip", "NEW");
    Pkey pub = load_pub(dir + "/pub.pem");
    ASSERT_TRUE(pub);

    const std::string ldr = env.path("net_loader.bin");
    write_file(ldr, make_loader(new_loader()));
    RunResult r = env.vellum({"sl", "--loader=" + ldr});
    ASSERT_EQ(r.status, 0) << r.out;
    Loader signed_ldr = parse_loader(read_file(ldr));
    expect_nidb_signed(find_entry(signed_ldr, 1, "UsbHead")->data, pub.get(), "rsa");
    expect_nidb_signed(find_entry(signed_ldr, 4, "FlashHead")->data, pub.get(), "rsa");
    r = env.vellum({"vl", "--loader=" + ldr});
    EXPECT_EQ(r.status, 0) << r.out;

    const std::string image = make_update(env, ldrjoin_loader(env, new_loader()), true);
    r = env.vellum({"sf", "--firmware=" + image});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "signing firmware ok")) << r.out;
    r = env.vellum({"vf", "--firmware=" + image});
    EXPECT_EQ(r.status, 0) << r.out;
    // The trailer and the loader inside check with the token's public key.
    Bytes img = read_file(image);
    const uint64_t end = content_end(img);
    ASSERT_EQ(img.size(), end + 32 + 256);
    EXPECT_TRUE(pss_ok(pub.get(), slice(img, end + 32, 256), slice(img, end, 32)));
    unpack(image, env.path("check"));
    expect_nidb_signed(find_entry(parse_loader(read_file(env.path("check/boot.bin"))), 4, "FlashHead")->data,
                       pub.get(), "rsa");

    // Without the server the run tries again until its deadline, one line
    // each time, then fails and says why; the loader stays.
    server.stop();
    env.set_environ({"P11_KIT_SERVER_ADDRESS=unix:path=" + dir + "/hsm.sock", "ASAN_OPTIONS=detect_leaks=0",
                     "VELLUM_HSM_RETRY_S=0.5"});
    const Bytes before = read_file(ldr);
    r = env.vellum({"sl", "--loader=" + ldr});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("hsm: loading public key pkcs11:token=net;object=sig failed ("), std::string::npos)
        << r.out;
    EXPECT_TRUE(has_line(r.out, "failed to load public key from hsm, id = pkcs11:token=net;object=sig")) << r.out;
    EXPECT_EQ(r.out.find(kPin), std::string::npos) << r.out;
    EXPECT_EQ(read_file(ldr), before);
}

// A signing farm in small: 8 jobs at once, each with its own home, each
// making 5 signings with the key of one token (every other job for a raw-RSA
// chip), directly and through the server. A token that fails a job for a
// moment makes it wait, not fail: no job is lost and every output checks
// with the token's public key.
TEST(SignNetHsm, ParallelJobsAgainstOneTokenLoseNothing)
{
    if (std::string missing = hsmtest::missing_tools(); !missing.empty())
        GTEST_SKIP() << missing;
    const bool server_there = testutil::have_tool("p11-kit") && !client_module().empty();
    testutil::ScopedTempDir token_dir;
    const std::string conf = hsmtest::make_token(token_dir.path(), "net", kPin);  // the label the server serves
    ASSERT_FALSE(conf.empty());
    Pkey pub = load_pub(token_dir / "pub.pem");
    ASSERT_TRUE(pub);
    Bytes img(8192, 0);
    std::memcpy(img.data(), "LOADER", 6);
    put_le32(img.data() + 28, 32);
    for (int i = 0; i < 32; ++i)
        img[32 + i] = static_cast<uint8_t>(200 - i);
    constexpr int kJobs = 8, kSignings = 5;

    for (const bool through_server : {false, true}) {
        SCOPED_TRACE(through_server ? "through p11-kit server" : "direct");
        if (through_server && !server_there)
            continue;
        std::unique_ptr<CTokenServer> server;
        std::vector<std::string> environ = {"ASAN_OPTIONS=detect_leaks=0", "VELLUM_HSM_RETRY_S=15"};
        if (through_server) {
            server = std::make_unique<CTokenServer>(conf, token_dir / "hsm.sock", token_dir / "server.log");
            ASSERT_TRUE(server->ready()) << testutil::read_text(token_dir / "server.log");
            environ.push_back("P11_KIT_SERVER_ADDRESS=unix:path=" + (token_dir / "hsm.sock"));
        } else {
            environ.push_back(conf);
        }
        std::vector<std::unique_ptr<VellumEnv>> homes;
        std::vector<std::vector<std::string>> jobs;
        for (int j = 0; j < kJobs; ++j) {
            homes.push_back(std::make_unique<VellumEnv>());
            VellumEnv& env = *homes.back();
            hsmtest::write_openssl_cnf(env.path("openssl.cnf"),
                                       through_server ? client_module() : hsmtest::softhsm_module());
            env.set("using_hsm", "true");
            env.set("hsm_engine_id", "pkcs11");
            env.set("hsm_private_key_id", std::string("pkcs11:token=net;object=sig;pin-value=") + kPin);
            env.set("hsm_public_key_id", "pkcs11:token=net;object=sig");
            env.set("select_chip", j % 2 ? "OLD" : "PSS");
            write_file(env.path("in.img"), img);
            jobs.push_back({"/bin/sh", "-c",
                            "cd '" + env.dir() + "' && for i in 1 2 3 4 5; do cp in.img out.$i.img && "
                            "./vellum si --img=out.$i.img >log.$i 2>&1 || echo \"lost $i: $(tail -n 3 log.$i)\"; "
                            "done"});
        }
        const std::vector<RunResult> results = testutil::run_all(jobs, "", environ);
        for (int j = 0; j < kJobs; ++j) {
            SCOPED_TRACE("job " + std::to_string(j));
            EXPECT_EQ(results[j].status, 0);
            EXPECT_EQ(results[j].out, "");  // no signing lost
            for (int i = 1; i <= kSignings; ++i) {
                const Bytes out = read_file(homes[j]->path("out." + std::to_string(i) + ".img"));
                ASSERT_EQ(out.size(), img.size());
                const Bytes sig = reversed(slice(out, 1032, 256));
                EXPECT_TRUE(j % 2 ? raw_rsa_ok(pub.get(), sig, slice(img, 32, 32))
                                  : pss_ok(pub.get(), sig, slice(img, 32, 32)))
                    << "signing " << i;
            }
        }
    }
}

}  // namespace
}  // namespace signtest
