#include "pyx/transport/UvDatapath.h"

#include <cstdio>
#include <thread>

#include "pyx/net/uv/Async.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/ManualResetEvent.h"

namespace ncl {

using wpi::net::uv::Loop;
using CallHandle = wpi::net::uv::AsyncFunction<void(UvDatapath::LoopFunction)>;

struct UvDatapath::Pimpl {
  std::weak_ptr<CallHandle> async;
  wpi::util::ManualResetEvent closedEvent;
  std::thread::id loopThreadId;
  bool handleCreated = false;

  CommStatus Init(Loop& loop);
  ~Pimpl();
};

CommStatus UvDatapath::Pimpl::Init(Loop& loop) {
  loopThreadId = std::this_thread::get_id();
  // Create needs the loop's shared ownership (std::bad_weak_ptr otherwise).
  auto handle = CallHandle::Create(loop, [&loop](wpi::util::promise<void> done, LoopFunction func) {
    // Set also when func fails for want of memory: a broken promise takes memory to say so.
    struct SetOnExit {
      wpi::util::promise<void>& promise;
      ~SetOnExit() { promise.set_value(); }
    } ran{done};
    func(loop);
  });
  if (!handle) {
    return CommStatus::Failed;
  }
  handleCreated = true;
  handle->closed.connect([this] { closedEvent.Set(); });
  async = handle;
  return CommStatus::Ok;
}

UvDatapath::Pimpl::~Pimpl() {
  if (handleCreated) {
    auto weak = async;
    auto close = [weak](Loop&) {
      if (auto handle = weak.lock()) {
        handle->Close();
      }
    };
    if (std::this_thread::get_id() == loopThreadId) {
      // Dropped on its own loop (a connection destroyed inside its close callback held the
      // last copy): the close completes in a later pass, so waiting here would never end.
      if (auto handle = async.lock()) {
        handle->closed.disconnect_all();
        handle->Close();
      }
    } else {
      if (auto handle = async.lock()) {
        static_cast<void>((*handle)(close));
      }
      closedEvent.Wait();
    }
  }
  // Without a call handle (the start failed) there is nothing to close, but the destruction
  // is reported all the same.
  pyx::util::PrintOut("Successfully destructed Uv Datapath\n");
}

CommStatus UvDatapath::Init(wpi::net::EventLoopRunner& runner) {
  CommStatus result = CommStatus::Ok;
  auto fresh = std::make_shared<Pimpl>();
  bool ran = false;
  runner.ExecSync([&](Loop& loop) {
    ran = true;
    result = fresh->Init(loop);
  });
  if (!ran) {
    result = CommStatus::Failed;
  }
  pimpl = std::move(fresh);
  return result;
}

void UvDatapath::RunSync(LoopFunction func) const {
  if (!pimpl) {
    return;
  }
  wpi::util::future<void> done;
  {
    auto handle = pimpl->async.lock();
    if (!handle) {
      return;
    }
    done = (*handle)(std::move(func));
  }
  done.wait();
}

void UvDatapath::RunAsync(LoopFunction func) const {
  if (!pimpl) {
    return;
  }
  if (auto handle = pimpl->async.lock()) {
    static_cast<void>((*handle)(std::move(func)));
  }
}

bool UvDatapath::IsOnLoopThread() const {
  return pimpl && pimpl->loopThreadId == std::this_thread::get_id();
}

Loop* UvDatapath::GetLoop() const {
  if (!pimpl) {
    return nullptr;
  }
  auto handle = pimpl->async.lock();
  return handle ? &handle->GetLoopRef() : nullptr;
}

struct UvDatapathTimer::Pimpl {
  UvDatapath datapath;
  std::shared_ptr<wpi::net::uv::Timer> timer;
  wpi::util::ManualResetEvent closedEvent;
  std::function<void()> callback;
  bool closing = false;

  CommStatus Init(const UvDatapath& dp, std::function<void()> cb);
  void Close();
  ~Pimpl();
};

CommStatus UvDatapathTimer::Pimpl::Init(const UvDatapath& dp, std::function<void()> cb) {
  datapath = dp;
  callback = std::move(cb);
  CommStatus result = CommStatus::Ok;
  datapath.RunSync([&](Loop& loop) {
    timer = wpi::net::uv::Timer::Create(loop);
    if (!timer) {
      result = CommStatus::Failed;
      return;
    }
    timer->closed.connect([this] { closedEvent.Set(); });
    timer->timeout.connect([this] {
      if (callback) {
        callback();
      }
    });
  });
  return result;
}

void UvDatapathTimer::Pimpl::Close() {
  datapath.RunSync([this](Loop&) {
    if (closing) {
      return;
    }
    closing = true;
    if (timer) {
      timer->Stop();
      timer->Close();
    }
  });
}

UvDatapathTimer::Pimpl::~Pimpl() {
  Close();
  // Without a timer (creation failed, or the loop had gone) nothing would signal the event.
  if (timer) {
    closedEvent.Wait();
  }
  pyx::util::PrintOut("Successfully destructed UvDatapathTimer\n");
  callback = nullptr;
  timer.reset();
}

UvDatapathTimer::UvDatapathTimer() = default;
UvDatapathTimer::~UvDatapathTimer() = default;
UvDatapathTimer::UvDatapathTimer(UvDatapathTimer&&) noexcept = default;
UvDatapathTimer& UvDatapathTimer::operator=(UvDatapathTimer&&) noexcept = default;

CommStatus UvDatapathTimer::Init(const UvDatapath& datapath, std::function<void()> callback) {
  pimpl.reset();
  pimpl = std::make_unique<Pimpl>();
  return pimpl->Init(datapath, std::move(callback));
}

void UvDatapathTimer::UpdateTimeoutTime(std::chrono::milliseconds timeout) {
  if (!pimpl) {
    return;
  }
  if (!pimpl->datapath.IsOnLoopThread()) {
    pyx::util::PrintOut("UpdateTimeoutTime not called from loop\n");
    return;
  }
  if (pimpl->timer && !pimpl->closing) {
    const auto ms = timeout.count() < 0 ? 0 : static_cast<uint64_t>(timeout.count());
    // The loop's cached time can be a whole pass old; count from the time of this call.
    uv_update_time(pimpl->timer->GetLoopRef().GetRaw());
    pimpl->timer->Start(wpi::net::uv::Timer::Time{ms});
  }
}

void UvDatapathTimer::CancelCurrentTimeout() {
  if (!pimpl) {
    return;
  }
  if (!pimpl->datapath.IsOnLoopThread()) {
    pyx::util::PrintOut("CancelCurrentTimeout not called from loop\n");
    return;
  }
  if (pimpl->timer && !pimpl->closing) {
    pimpl->timer->Stop();
  }
}

}  // namespace ncl
