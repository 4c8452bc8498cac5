// Loading, running and unloading the block module many times in one process keeps memory flat:
// whatever the monitor keeps for the process (number, word and element pools) goes back to the
// system when the module is unloaded after its last run. A binary of its own, because every
// other test keeps the module loaded for good.
#include "platform/host/host.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using pelidor::host::Model;
using pelidor::host::SolverMode;

namespace {

// A window, a since and a signal comparison: numbers with several words, elements of width 0
// and 1, lists that grow over the run.
constexpr const char* SPEC = "p\n"
                             "q\n"
                             "*\n"
                             "x\n"
                             "*\n"
                             "limit [2] x 'double_cst' 5\n"
                             "over = '>' limit\n"
                             "*\n"
                             "late = ((P[0,2.5] p) & (q S[0.125,3] p)) & over %never%\n";

// Bytes the allocator has handed out and not taken back (heap and mapped blocks).
std::size_t bytes_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// One simulated run from load to unload: the module is opened by the host alone, so the last
// model's end unloads it.
void one_cycle(int steps) {
    Model m("M", SolverMode::variable_step);
    const int b = m.add_block(PELIDOR_MODULE, "PELIDOR");
    ASSERT_GE(b, 0) << m.error();
    ASSERT_TRUE(m.initialize()) << m.error();
    std::vector<double> in(4);
    for (int k = 0; k < steps; ++k) {
        const double t = 0.1 * k + 0.003;
        in = {t, double(k % 3 == 0), double(k % 5 == 0), double(k % 7)};
        ASSERT_TRUE(m.set_input(b, 0, in)) << m.error();
        ASSERT_TRUE(m.step(t)) << m.error();
    }
    ASSERT_TRUE(m.terminate()) << m.error();
}

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("pelidor_unload_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        std::ofstream(dir_ / "pelidor.jpg") << "";
        std::ofstream(dir_ / "m.spec") << SPEC;
        std::ofstream(dir_ / "pelidor.conf") << "M 0 none garb m.spec m_report Quiet VS 0 0 0\n";
        ::setenv("PELIDOR", dir_.c_str(), 1);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    fs::path old_cwd_, dir_;
};

TEST_F(UnloadTest, ThousandLoadRunUnloadCyclesStayFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
    constexpr int kWarmUp = 20;
    constexpr int kCycles = 1000;
    for (int i = 0; i < kWarmUp && !HasFailure(); ++i) one_cycle(200);
    ASSERT_EQ(::dlopen(PELIDOR_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the module must be unloaded between cycles for this test to mean anything";
    const std::size_t before = bytes_in_use();
    for (int i = 0; i < kCycles && !HasFailure(); ++i) one_cycle(200);
    const std::size_t after = bytes_in_use();
    // A leak of even one pool block per cycle would be tens of kilobytes per cycle; allow the
    // allocator a little slack for its own bookkeeping, independent of the cycle count.
    EXPECT_LT(after, before + 64 * 1024) << "before " << before << " after " << after;
}

} // namespace
