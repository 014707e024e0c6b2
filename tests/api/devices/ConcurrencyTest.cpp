// The device families under concurrent use (run under ThreadSanitizer too): SmartIO opens and
// closes racing on a partner pair, alerts created and destroyed on colliding paths, getters
// running while samples arrive, and settings whose read-modify-write must lose nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::Str;
using devtest::SystemServer;
using devtest::WaitUntil;

constexpr int kRounds = 300;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { server = &SystemServer::Get(); }
  SystemServer* server = nullptr;
};

TEST_F(ConcurrencyTest, OpensAndClosesOnAPartnerPairStayExclusive) {
  std::atomic<int> pairs{0}, singles{0}, violations{0};
  std::atomic<bool> stop{false};
  // The pair on 0 and 1 against channel 1 on its own: whoever opened keeps its channel until
  // it closes it, so its own reads never see another mode or a closed channel.
  std::thread pair([&] {
    for (int i = 0; i < kRounds; ++i) {
      int32_t status = PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_Quadrature);
      if (status == PYX_ERR_BUSY) continue;
      if (status != PYX_OK) ++violations;
      ++pairs;
      int32_t count = 0;
      status = PYX_SmartIO_GetQuadrature(0, &count);
      if (status != PYX_OK && status != PYX_NO_DATA) ++violations;
      if (PYX_SmartIO_SetRateWindow(0, 9) != PYX_OK) ++violations;
      if (PYX_SmartIO_Close(i % 2 == 0 ? 0 : 1) != PYX_OK) ++violations;  // either closes both
    }
  });
  std::thread single([&] {
    for (int i = 0; i < kRounds; ++i) {
      int32_t status = PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_DigitalInput);
      if (status == PYX_ERR_BUSY) continue;
      if (status != PYX_OK) ++violations;
      ++singles;
      PYX_Bool level = 0;
      status = PYX_SmartIO_GetDigitalInput(1, &level);
      if (status != PYX_OK && status != PYX_NO_DATA) ++violations;
      if (PYX_SmartIO_SwitchDirection(1, 0) != PYX_OK) ++violations;
      if (PYX_SmartIO_Close(1) != PYX_OK) ++violations;
    }
  });
  // Bystanders on both channels: any state is possible, but only the statuses of states.
  std::thread reader([&] {
    const std::set<int32_t> allowed = {PYX_OK, PYX_NO_DATA, PYX_ERR_STATE, PYX_ERR_NOT_OPEN};
    while (!stop.load()) {
      int32_t value = 0;
      PYX_Bool level = 0;
      if (!allowed.contains(PYX_SmartIO_GetQuadratureRate(0, &value))) ++violations;
      if (!allowed.contains(PYX_SmartIO_GetQuadrature(1, &value))) ++violations;
      if (!allowed.contains(PYX_SmartIO_GetDigitalInput(1, &level))) ++violations;
      if (!allowed.contains(PYX_SmartIO_SetLedLength(0, 5))) ++violations;
      if (PYX_SmartIO_SetLedBuffer(reinterpret_cast<const uint8_t*>("abc"), 3) != PYX_OK) {
        ++violations;
      }
    }
  });
  pair.join();
  single.join();
  stop = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(pairs.load() + singles.load(), 0);
  // Both channels are closed at the end and the pair opens again.
  EXPECT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_Quadrature), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_Close(1), PYX_OK);
  int32_t value = 0;
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(0, &value), PYX_ERR_NOT_OPEN);
}

TEST_F(ConcurrencyTest, AlertsOnCollidingPathsHaveOneOwnerAtATime) {
  constexpr int kThreads = 4;
  constexpr int kPaths = 2;
  std::atomic<int> owners[kPaths] = {};
  std::atomic<int> created{0}, violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 2; ++i) {
        const int path = (i + t) % kPaths;
        const std::string name = "Race" + std::to_string(path);
        PYX_String group = Str("Threads"), alertName = Str(name), text = Str("t");
        PYX_Alert* alert = reinterpret_cast<PYX_Alert*>(0x1);
        int32_t status = PYX_Alert_CreateAlert(&group, &alertName, &text, 1, &alert);
        if (status == PYX_ERR_BUSY) {
          if (alert != nullptr) ++violations;
          continue;
        }
        if (status != PYX_OK || alert == nullptr) {
          ++violations;
          continue;
        }
        ++created;
        if (owners[path].fetch_add(1) != 0) ++violations;
        const std::string threadText = "thread " + std::to_string(t);
        PYX_String newText = Str(threadText);
        PYX_Alert_SetAlertText(alert, &newText);
        PYX_Alert_SetAlertActive(alert, 1);
        PYX_AlertInfo info{};
        if (PYX_Alert_GetAlertInfo(alert, &info) != PYX_OK || info.activeSince == 0) ++violations;
        std::free(const_cast<char*>(info.text.data));
        std::free(const_cast<char*>(info.group.data));
        std::free(const_cast<char*>(info.name.data));
        owners[path].fetch_sub(1);
        if (PYX_Alert_DestroyAlert(alert) != PYX_OK) ++violations;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(created.load(), 0);
  // Every path is free again.
  for (int path = 0; path < kPaths; ++path) {
    const std::string pathName = "Race" + std::to_string(path);
    PYX_String group = Str("Threads"), name = Str(pathName);
    PYX_Alert* alert = nullptr;
    ASSERT_EQ(PYX_Alert_CreateAlert(&group, &name, nullptr, 1, &alert), PYX_OK);
    EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
  }
}

TEST_F(ConcurrencyTest, GettersReadWholeSamplesWhileSamplesArrive) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_PwmInput), PYX_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, bad{0}, reads{0};
  std::thread publisher([&] {
    for (int k = 1; !stop.load(); ++k) {
      double sample[28];
      for (double& element : sample) element = k;
      std::vector<uint8_t> bytes(224);
      std::memcpy(bytes.data(), sample, 224);
      server->SetRaw("/imu/data", "struct:IMUData", bytes);
      int32_t io[3] = {k, k, k};
      std::vector<uint8_t> ioBytes(12);
      std::memcpy(ioBytes.data(), io, 12);
      server->SetRaw("/io/2/dataget", "struct:IOGet", ioBytes);
      server->SetDouble("/sys/battery", k);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The readers' two seconds start once a first sample has reached the library: on a loaded
  // machine (and under the sanitizers) its way there can take longer than the whole window.
  EXPECT_TRUE(WaitUntil([] {
    PYX_ImuQuaternion q{};
    return PYX_IMU_GetQuaternion(&q) == PYX_OK;
  })) << "no sample reached the library";
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < deadline) {
        PYX_ImuQuaternion q{};
        int32_t status = PYX_IMU_GetQuaternion(&q);
        if (status == PYX_OK) {
          ++reads;
          if (q.w != q.x || q.x != q.y || q.y != q.z) ++torn;
        } else if (status != PYX_NO_DATA) {
          ++bad;
        }
        int32_t width = 0;
        status = PYX_SmartIO_GetPwmInputMicroseconds(2, &width);
        if (status != PYX_OK && status != PYX_NO_DATA) ++bad;
        float volts = 0;
        status = PYX_Controller_GetBatteryVoltage(&volts);
        if (status != PYX_OK && status != PYX_NO_DATA) ++bad;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  stop = true;
  publisher.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(PYX_SmartIO_Close(2), PYX_OK);
}

TEST_F(ConcurrencyTest, ConcurrentSettingsLoseNoUpdate) {
  // One thread per bus: the shared cross-detection word keeps every bus's bits.
  std::vector<std::thread> threads;
  for (uint8_t bus = 0; bus < 5; ++bus) {
    threads.emplace_back([bus] {
      for (int i = 0; i < 50; ++i) PYX_Controller_SetCanBusCrossDetection(bus, (i % 31) + 1);
      PYX_Controller_SetCanBusCrossDetection(bus, static_cast<uint8_t>(bus + 1));
    });
  }
  // Brownout pairs from several threads: the last call's two values land together.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const auto brownout = static_cast<uint16_t>(5000 + 10 * i + t);
        PYX_Controller_SetBrownoutVoltages(brownout, static_cast<uint16_t>(brownout + 600));
      }
    });
  }
  // Reports to one topic from several threads: one topic, one of the texts.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      const std::string text = "from " + std::to_string(t);
      PYX_String name = Str("Shared"), value = Str(text);
      for (int i = 0; i < 50; ++i) PYX_Reporting_ReportUsage(&name, &value);
    });
  }
  for (auto& thread : threads) thread.join();
  const int64_t word = 1 | (2 << 5) | (3 << 10) | (4 << 15) | (5 << 20);
  EXPECT_TRUE(server->WaitForInteger("/sys/canbuscross", word));
  EXPECT_TRUE(WaitUntil([&] {
    auto brownout = server->Latest("/sys/vbrownout").GetInteger();
    auto recovery = server->Latest("/sys/vrecovery").GetInteger();
    return brownout >= 5490 && recovery == brownout + 600;
  }));
  EXPECT_TRUE(server->WaitForValue("/Netcomm/Reporting/Usage/Shared", [](const wpi::nt::Value& v) {
    return v.GetString().starts_with("from ");
  }));
}

}  // namespace
