#pragma once
// An event loop on a thread of its own, for a task that must not share its thread: a busy UDP
// server answers on the thread that reads its socket, with no hand-off between the runtime's
// workers per datagram.

#include <thread>

#include "runtime/asio.hpp"
#include "runtime/task.hpp"

namespace velk_runtime {

class DedicatedThread {
public:
  DedicatedThread() : context_(1), guard_(asio::make_work_guard(context_)), thread_([this] {
    run_context(context_);
  }) {}
  DedicatedThread(const DedicatedThread&) = delete;
  DedicatedThread& operator=(const DedicatedThread&) = delete;
  // Stops the loop (tasks still on it are dropped) and joins the thread. Never call it from
  // that thread.
  ~DedicatedThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace velk_runtime
