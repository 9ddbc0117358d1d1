// Work on one page shared among threads (its coding in bands, the scaling
// of its picture) is all done, each part once, whether threads can be had
// or not: a conversion child short of memory for thread stacks codes its
// page alone rather than failing it.
#include "device/image/paralleles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace vesko {
namespace {

// In a child of its own (the limit must not reach the test program): runs
// six tasks, with room for thread stacks or without. Exit status 0 when
// each ran once and as many as expected ran on other threads.
int Essayer(bool sans_place_pour_des_fils) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr int kTaches = 6;
        std::vector<std::atomic<int>> faites(kTaches);
        std::atomic<int> ailleurs{0};
        const std::thread::id principal = std::this_thread::get_id();
        // Threads that hold the stacks the C library keeps from threads
        // already ended (this process has run others before), so that no
        // stack is left to be had once the address space is full.
        std::atomic<bool> fin{false};
        std::vector<std::thread> occupants;
        if (sans_place_pour_des_fils) {
            // A thread's stack is 8 MB of address space: none fits in 2 MB.
            const rlimit l{EspaceAdresses() + (2 << 20), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &l) != 0) ::_exit(3);
            for (int i = 0; i < 64; ++i) {
                try {
                    occupants.emplace_back([&fin] {
                        while (!fin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    });
                } catch (const std::system_error&) {
                    break;
                }
            }
            if (occupants.size() == 64) ::_exit(4);  // the limit did not hold
        }
        EnParallele(kTaches, [&](int k) {
            ++faites[k];
            if (std::this_thread::get_id() != principal) ++ailleurs;
        });
        fin = true;
        for (std::thread& t : occupants) t.join();
        for (const auto& f : faites)
            if (f != 1) ::_exit(1);
        ::_exit(ailleurs == (sans_place_pour_des_fils ? 0 : kTaches - 1) ? 0 : 2);
    }
    int statut = 0;
    if (pid < 0 || ::waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut)) return -1;
    return WEXITSTATUS(statut);
}

TEST(EnParallele, EveryTaskRunsOnceOnThreadsOrInTheCallerWhenNoneCanBeHad) {
    EXPECT_EQ(Essayer(false), 0) << "with threads";
    EXPECT_EQ(Essayer(true), 0) << "without room for a thread's stack";
}

}  // namespace
}  // namespace vesko
