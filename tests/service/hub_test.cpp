// A computer without a clipboard of its own (no display) runs as a hub.
#include <gtest/gtest.h>

#include "clipboard/memory_backend.h"
#include "service/service_fixture.h"

namespace tandemly {
namespace {

using namespace servicetest;

TEST(Hub, RelaysBetweenComputersAndKeepsWhatItReceives) {
  auto memory = std::make_shared<MemoryBackend>();
  Computer hub("Hub", "group key", true, nullptr, memory), a("A", "group key"), c("C", "group key");
  // A and C know only the hub.
  a.dials(hub);
  c.dials(hub);
  ASSERT_TRUE(hub.start());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(waitFor([&] { return hub.service->GetState().Peers.size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return c.service->GetState().Peers.size() == 1; }));

  a.backend->CopyText("через хаб");
  ASSERT_TRUE(waitFor([&] { return c.backend->Current().text == std::optional<std::string>("через хаб"); }));
  auto h = hub.service->GetHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Text, "через хаб");
  EXPECT_EQ(h[0].From, "A");
  EXPECT_EQ(memory->ReadText().value_or(""), "через хаб");

  // The hub's own write is not taken for a copy: nothing goes back out.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(hub.service->GetHistory().size(), 1u);
  EXPECT_EQ(a.service->GetHistory().size(), 1u);
  EXPECT_EQ(c.service->GetHistory().size(), 1u);

  // Copying an entry on the hub's page writes its clipboard only.
  ASSERT_TRUE(hub.service->CopyLocal("local on the hub"));
  EXPECT_EQ(memory->ReadText().value_or(""), "local on the hub");
}

}  // namespace
}  // namespace tandemly
