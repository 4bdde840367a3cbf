// The three-state one-time guard beside every table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib.hpp"

namespace {

using vorlin::OnceGuard;

std::atomic<int> g_fills{0};
std::atomic<bool> g_filled{false};

void slow_fill() {
  g_fills.fetch_add(1);
  // Let the other threads arrive while the fill is running.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_filled.store(true);
}

void failing_first_fill() {
  if (g_fills.fetch_add(1) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw std::runtime_error("first fill fails");
  }
  g_filled.store(true);
}

// Runs guard.run(fill) on eight threads at once; returns how many of them saw an exception, and
// checks that every thread that returned normally found the fill done.
int run_concurrently(OnceGuard& guard, void (*fill)()) {
  std::atomic<int> failures{0};
  std::atomic<int> saw_unfilled{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      try {
        guard.run(fill);
        if (!g_filled.load() || !guard.is_complete()) saw_unfilled.fetch_add(1);
      } catch (const std::runtime_error&) {
        failures.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(saw_unfilled.load(), 0);
  return failures.load();
}

TEST(OnceGuard, ConcurrentFirstUsersWaitForTheOneFiller) {
  g_fills = 0;
  g_filled = false;
  OnceGuard guard;
  EXPECT_EQ(guard.state(), OnceGuard::kNotStarted);
  EXPECT_EQ(run_concurrently(guard, &slow_fill), 0);
  EXPECT_EQ(g_fills.load(), 1);
  EXPECT_EQ(guard.state(), OnceGuard::kComplete);
  guard.run(&slow_fill);
  EXPECT_EQ(g_fills.load(), 1);
}

TEST(OnceGuard, FailedFillLeavesItNotStarted) {
  g_fills = 0;
  g_filled = false;
  OnceGuard guard;
  EXPECT_THROW(guard.run(&failing_first_fill), std::runtime_error);
  EXPECT_EQ(guard.state(), OnceGuard::kNotStarted);
  guard.run(&failing_first_fill);
  EXPECT_EQ(g_fills.load(), 2);
  EXPECT_TRUE(guard.is_complete());
}

// The filler fails while others wait: exactly one of the waiters fills again.
TEST(OnceGuard, WaiterTakesOverAfterAFailedFill) {
  g_fills = 0;
  g_filled = false;
  OnceGuard guard;
  EXPECT_EQ(run_concurrently(guard, &failing_first_fill), 1);
  EXPECT_EQ(g_fills.load(), 2);
  EXPECT_TRUE(guard.is_complete());
}

}  // namespace
