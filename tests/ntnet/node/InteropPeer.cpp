// Our side of the interop check: a server instance on a free loopback port and a client
// instance of it that publishes one value per plain type and waits for the values that the
// third-party client publishes. Prints "port N" once the server is up, then one line per value
// received ("got NAME VALUE"), then "done"; exits 1 when the values do not arrive in time.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;

constexpr auto kTimeout = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::stoul(argv[1]));
  auto server = NetworkTableInstance::Create();
  server.StartServer("", "127.0.0.1", "", port);
  auto client = NetworkTableInstance::Create();
  client.SetServer("127.0.0.1", port);
  client.StartClient4("interop-peer");

  // Values for the third-party client to read.
  auto boolPub = client.GetBooleanTopic("/interop/fromcpp/bool").Publish();
  auto intPub = client.GetIntegerTopic("/interop/fromcpp/int").Publish();
  auto doublePub = client.GetDoubleTopic("/interop/fromcpp/double").Publish();
  auto stringPub = client.GetStringTopic("/interop/fromcpp/string").Publish();
  boolPub.Set(true);
  intPub.Set(42);
  doublePub.Set(3.5);
  stringPub.Set("hello");
  client.Flush();

  // Values that the third-party client publishes.
  auto boolSub = client.GetBooleanTopic("/interop/fromjs/bool").Subscribe(true);
  auto intSub = client.GetIntegerTopic("/interop/fromjs/int").Subscribe(0);
  auto doubleSub = client.GetDoubleTopic("/interop/fromjs/double").Subscribe(0.0);
  auto stringSub = client.GetStringTopic("/interop/fromjs/string").Subscribe("");

  std::printf("port %u\n", port);
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    const bool all = boolSub.GetAtomic().time != 0 && intSub.GetAtomic().time != 0 &&
                     doubleSub.GetAtomic().time != 0 && stringSub.GetAtomic().time != 0;
    if (all) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("timeout\n");
      std::fflush(stdout);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("got bool %s\n", boolSub.Get() ? "true" : "false");
  std::printf("got int %lld\n", static_cast<long long>(intSub.Get()));
  std::printf("got double %g\n", doubleSub.Get());
  std::printf("got string %s\n", stringSub.Get().c_str());
  std::printf("done\n");
  std::fflush(stdout);
  // Stay up until the third-party client has finished reading.
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  NetworkTableInstance::Destroy(client);
  NetworkTableInstance::Destroy(server);
  return 0;
}
