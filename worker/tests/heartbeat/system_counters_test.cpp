/*
 * Checks the counter readers against invented proc-style text, so the expected sums are exact and
 * do not depend on the host. A test writes files such as net/dev or diskstats into a temporary
 * tree, passes that tree as the host root, refreshes a list and compares its totals. The lists
 * keep state between refreshes, so the order of writes and refreshes is part of what is tested.
 * The last test covers a separate concern, the cap on per-prefix metric rows.
 */
#include "worker/heartbeat/system_counters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "common/temp_tree.hpp"
#include "core/config/config.hpp"
#include "worker/heartbeat/prefix_rows.hpp"

namespace molvex::worker {
namespace {

using testing::TempTree;

std::string net_dev(std::initializer_list<std::tuple<const char*, uint64_t, uint64_t>> ifaces) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  // The receive and transmit halves have eight columns each, so the byte counts must be the first
  // and ninth numbers. The seven filler values after rx keep tx in place.
  for (auto [name, rx, tx] : ifaces)
    s += std::string("  ") + name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) +
         " 1 0 0 0 0 0 0\n";
  return s;
}

TEST(NetworkList, SumsInterfacesAndKeepsOnesThatDisappear) {
  TempTree t;
  HostRoots roots{t.str(), {}};
  t.write("net/dev", net_dev({{"lo", 100, 200}, {"eth0", 1000, 3000}}));
  NetworkList n;
  ASSERT_TRUE(n.refresh(roots));
  EXPECT_EQ(n.totals(), (std::pair<uint64_t, uint64_t>{3200, 1100}));  // (transmitted, received)

  // The write replaces the file, but the list still holds eth0 at its last reading: 3000 + 250 =
  // 3250 sent and 1000 + 150 = 1150 received. The total therefore does not fall when an interface
  // vanishes, unless drop_missing is set.
  t.write("net/dev", net_dev({{"lo", 150, 250}}));  // eth0 went away
  ASSERT_TRUE(n.refresh(roots));
  EXPECT_EQ(n.totals(), (std::pair<uint64_t, uint64_t>{3250, 1150}));
  ASSERT_TRUE(n.refresh(roots, /*drop_missing=*/true));
  EXPECT_EQ(n.totals(), (std::pair<uint64_t, uint64_t>{250, 150}));
}

TEST(NetworkList, TotalsWrapInsteadOfFailing) {
  TempTree t;
  // Unsigned addition is modulo 2^64, so UINT64_MAX + 2 comes out as 1.
  t.write("net/dev", net_dev({{"a", 0, UINT64_MAX}, {"b", 0, 2}}));
  NetworkList n;
  ASSERT_TRUE(n.refresh(HostRoots{t.str(), {}}));
  EXPECT_EQ(n.totals().first, 1u);
}

TEST(DiskList, MountedDevicesOnceEachFromDiskstats) {
  TempTree t;
  t.write("self/mounts",
          "/dev/sda1 / ext4 rw 0 0\n"
          "proc /proc proc rw 0 0\n"
          "/dev/sda1 /srv ext4 rw 0 0\n"  // same device mounted twice
          "/dev/sdb /data xfs rw 0 0\n"
          "/dev/nvme9 /gone ext4 rw 0 0\n");  // not in diskstats
  // After the name, the third number is sectors read and the seventh is sectors written, at 512
  // bytes a sector. The whole-disk sda row is not mounted; adding it would put 100 sectors on both
  // sums. nvme9 has no row, yet still counts among the three listed disks.
  t.write("diskstats",
          "   8       1 sda1 10 0 4 0 20 0 8 0 0 0 0\n"
          "   8      16 sdb 10 0 2 0 20 0 1 0 0 0 0\n"
          "   8       0 sda 10 0 100 0 20 0 100 0 0 0 0\n");
  DiskList d;
  ASSERT_TRUE(d.refresh(HostRoots{t.str(), {}}));
  ASSERT_EQ(d.disks().size(), 3u);
  // written: sda1 8 sectors + sdb 1 sector; read: 4 + 2 sectors
  EXPECT_EQ(sum_device_io(d.disks()), (std::pair<uint64_t, uint64_t>{9 * 512, 6 * 512}));
}

TEST(DiskList, AnEmptyListFillsAgainAtTheNextRefresh) {
  TempTree t;
  HostRoots roots{t.str(), {}};
  DiskList d;
  EXPECT_FALSE(d.refresh(roots));  // nothing readable: stays empty
  t.write("self/mounts", "/dev/sdb /data xfs rw 0 0\n");
  t.write("diskstats", "8 16 sdb 1 0 2 0 1 0 3 0 0 0 0\n");
  ASSERT_TRUE(d.refresh(roots));
  EXPECT_EQ(sum_device_io(d.disks()), (std::pair<uint64_t, uint64_t>{3 * 512, 2 * 512}));
}

TEST(SampleSystem, HandsTheListsBackWithTheirTotals) {
  TempTree t;
  t.write("net/dev", net_dev({{"eth0", 5, 7}}));
  t.write("self/mounts", "/dev/sdb /data xfs rw 0 0\n");
  t.write("diskstats", "8 16 sdb 1 0 2 0 1 0 3 0 0 0 0\n");
  // Both probe roots name paths that were not created, so no cgroup is found even if the test
  // itself runs inside one.
  HostRoots roots{t.str(), ProbeRoots{t.str("nothing"), t.str("nothing")}};
  auto s = sample_system({}, {}, roots);
  EXPECT_EQ(s.net_transmitted_bytes, 7u);
  EXPECT_EQ(s.net_received_bytes, 5u);
  EXPECT_EQ(s.disk_written_bytes, 3u * 512);
  EXPECT_EQ(s.disk_read_bytes, 2u * 512);
  EXPECT_EQ(s.networks.size(), 1u);
  EXPECT_EQ(s.disks.disks().size(), 1u);
  EXPECT_FALSE(s.cgroup.has_value());
  EXPECT_TRUE(s.allocator.has_value());
}

TEST(PrefixRows, TheFiveHundredThirteenthPrefixSharesOther) {
  std::unordered_map<std::string, SpillPrefixMetrics> rows;
  // Fills 512 separate rows. The next unknown prefixes then land in one shared "(other)" row,
  // which makes 513 and bounds the map however many prefixes appear.
  for (int i = 0; i < 512; ++i) spill_prefix_entry(rows, "p" + std::to_string(i)).spill_keys += 1;
  spill_prefix_entry(rows, "new-a").spill_keys += 1;
  spill_prefix_entry(rows, "new-b").spill_keys += 1;
  spill_prefix_entry(rows, "p7").spill_keys += 1;  // present: keeps its own row
  EXPECT_EQ(rows.size(), 513u);
  EXPECT_EQ(rows.at("(other)").spill_keys, 2u);
  EXPECT_EQ(rows.at("p7").spill_keys, 2u);
  EXPECT_FALSE(rows.contains("new-a"));

  std::unordered_map<std::string, TransferPrefixMetrics> t;
  transfer_prefix_entry(t, "x").send_keys = 3;
  EXPECT_EQ(transfer_prefix_entry(t, "x").send_keys, 3u);
}

}  // namespace
}  // namespace molvex::worker
