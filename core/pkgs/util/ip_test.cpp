#include "core/pkgs/util/ip.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace divi::core::util {
namespace {

std::vector<uint8_t> Packet(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  if (n > 0) b[0] = first;
  return b;
}

TEST(ParseIPTest, Rejections) {
  struct Case {
    size_t size;
    uint8_t first;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0x45}, {19, 0x45}, {19, 0x60}, {20, 0x60}, {39, 0x60}, {60, 0x00}, {60, 0x50}, {60, 0xf0}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, first 0x" << std::hex << int(c.first));
    auto r = ParseIP(Packet(c.size, c.first));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid IP packet");
  }
}

TEST(ParseIPTest, IPv4ReadsOnlyTheAddresses) {
  // Minimal header; header length claiming options, bad checksum, total
  // length beyond the data, fragment fields set; and trailing bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  std::vector<uint8_t> odd = Packet(20, 0x4f);
  odd[2] = 0xff;  // total length 65k+
  odd[3] = 0xff;
  odd[6] = 0x3f;   // flags and fragment offset
  odd[10] = 0xde;  // checksum
  odd[11] = 0xad;
  for (const Case& c : {Case{"minimal", Packet(20, 0x45)}, Case{"odd header", odd},
                        Case{"trailing bytes", Packet(1500, 0x45)}}) {
    SCOPED_TRACE(c.name);
    auto r = ParseIP(c.packet);
    ASSERT_TRUE(r.ok());
    const IP& ip = **r;
    EXPECT_EQ(ip.Version(), 4);
    EXPECT_EQ(ip.Src().ToString(), "12.13.14.15");
    EXPECT_EQ(ip.Dst().ToString(), "16.17.18.19");
    EXPECT_TRUE(ip.Src().Is4());
  }
}

TEST(ParseIPTest, IPv6FromExactlyFortyBytes) {
  auto b = Packet(40, 0x60);
  auto r = ParseIP(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Version(), 6);
  EXPECT_EQ((*r)->Src().ToString(), "809:a0b:c0d:e0f:1011:1213:1415:1617");
  EXPECT_EQ((*r)->Dst().ToString(), "1819:1a1b:1c1d:1e1f:2021:2223:2425:2627");
}

TEST(ParseIPTest, MappedAddressInIPv6HeaderStaysIPv6) {
  auto b = Packet(40, 0x60);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  std::copy(std::begin(mapped), std::end(mapped), b.begin() + 8);
  auto r = ParseIP(b);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->Src().Is6());
  EXPECT_EQ((*r)->Src().ToString(), "::ffff:10.0.0.1");
  EXPECT_NE((*r)->Src(), *Addr::Parse("10.0.0.1"));
}

TEST(ParseIPTest, ReusedRecordShowsOnlyItsLatestParse) {
  IPPacket* first = nullptr;
  {
    auto v6 = ParseIP(Packet(40, 0x60));
    ASSERT_TRUE(v6.ok());
    first = v6->get();
  }  // dropping the result returns the record
  auto v4 = ParseIP(Packet(20, 0x45));
  ASSERT_TRUE(v4.ok());
  ASSERT_EQ(v4->get(), first) << "record was not recycled";
  EXPECT_EQ((*v4)->Version(), 4);
  EXPECT_EQ((*v4)->Src().ToString(), "12.13.14.15");
  EXPECT_EQ((*v4)->Dst().ToString(), "16.17.18.19");
  // Equal (and hashed alike) to the same address built afresh, with nothing
  // left of the longer IPv6 address before it.
  EXPECT_EQ((*v4)->Src(), *Addr::Parse("12.13.14.15"));
  EXPECT_EQ(std::hash<Addr>()((*v4)->Dst()), std::hash<Addr>()(*Addr::Parse("16.17.18.19")));
}

// The packet pipeline may drop a record on another thread than the one that
// parsed it; records must stay whole however they travel (ThreadSanitizer).
TEST(ParseIPTest, RecordsReturnedOnOtherThreadsStayIntact) {
  std::vector<IPPacketRef> handed;
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      auto b = Packet(20, 0x45);
      b[19] = static_cast<uint8_t>(i);
      auto r = ParseIP(b);
      ASSERT_TRUE(r.ok());
      handed.push_back(std::move(r).value());
    }
  });
  producer.join();
  std::thread consumer([&] {
    for (size_t i = 0; i < handed.size(); ++i) {
      EXPECT_EQ(handed[i]->Dst().Bytes()[3], static_cast<uint8_t>(i));
      handed[i].reset();
    }
  });
  consumer.join();
  auto r = ParseIP(Packet(40, 0x60));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Version(), 6);
}

}  // namespace
}  // namespace divi::core::util
