// The discovery filter over computers and objects.
#include "agent/discovery_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/tests/ip_address.h"

namespace zyl::agent {
namespace {

using test::Ip;

CDiscoveryFilter::ObjectFacts Object(const WCHAR* computer, const WCHAR* type = u"TYPE_PROJECT",
                                     const WCHAR* name = u"Plant", const WCHAR* state = u"1") {
  CDiscoveryFilter::ObjectFacts facts;
  facts.computer = computer;
  facts.type = type;
  facts.name = name;
  facts.domain = u"WORKGROUP";
  facts.state = state;
  facts.ip = Ip(192, 168, 1, 20);
  facts.mask = Ip(255, 255, 255, 0);
  return facts;
}

TEST(DiscoveryFilter, EmptyOrStarFiltersMatchEverything) {
  for (const char16_t* xml : {u"<Filter/>", u"<Filter><Computer>*</Computer><Type>*</Type><Name></Name>"
                                            u"<Domain>*</Domain><State>*</State><NetIP>*</NetIP>"
                                            u"<NetMask>*</NetMask></Filter>",
                              u"not xml at all"}) {
    CDiscoveryFilter filter(xml);
    EXPECT_TRUE(filter.matchAll());
    EXPECT_TRUE(filter.matchesComputer(u"ANY", nullptr));
    EXPECT_TRUE(filter.matchesObject(Object(nullptr, nullptr, nullptr, nullptr)));
  }
}

TEST(DiscoveryFilter, TermsListWordsSeparatedByBlanks) {
  struct Case {
    const char16_t* term;
    const char16_t* value;
    bool match;
  } cases[] = {
      {u"PC10 PC1", u"PC1", true},   {u"PC10 PC1", u"PC10", true}, {u"PC10 PC1", u"PC", false},
      {u"PC10 PC1", u"C1", false},   {u"PC1 PC10", u"PC1", true},  {u"A B C", u"B", true},
      {u"pc1", u"PC1", false},       {u"PC1", u"PC1", true},       {u"PC1", u"", false},
      {u"PC1", nullptr, false},      {u"*", nullptr, true},        {u"PC10PC1", u"PC1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CDiscoveryFilter::TermMatches(c.term, c.value), c.match);
}

TEST(DiscoveryFilter, ComputerListsLookOnlyAtComputerAndDomain) {
  CDiscoveryFilter filter(u"<Filter><Computer>PC10 PC1</Computer><Type>TYPE_PROJECT</Type></Filter>");
  EXPECT_FALSE(filter.matchAll());
  EXPECT_TRUE(filter.matchesComputer(u"PC1", u"WORKGROUP"));
  EXPECT_TRUE(filter.matchesComputer(u"PC10", nullptr));
  EXPECT_FALSE(filter.matchesComputer(u"pc1", u"WORKGROUP"));
  EXPECT_TRUE(filter.matchesObject(Object(u"PC1")));
  EXPECT_FALSE(filter.matchesObject(Object(u"PC1", u"TYPE_MONITOR")));
  EXPECT_FALSE(filter.matchesObject(Object(u"PC2")));
}

TEST(DiscoveryFilter, NetworkTerms) {
  CDiscoveryFilter by_net(u"<Filter><NetIP>192.168.1.0</NetIP><NetMask>255.255.255.0</NetMask></Filter>");
  EXPECT_EQ(by_net.netIP(), Ip(192, 168, 1, 0));
  EXPECT_TRUE(by_net.matchesObject(Object(u"PC1")));
  auto elsewhere = Object(u"PC1");
  elsewhere.ip = Ip(192, 168, 2, 20);
  EXPECT_FALSE(by_net.matchesObject(elsewhere));

  // A NetIP that is no address matches everything but still counts as a term.
  CDiscoveryFilter no_address(u"<Filter><NetIP>segment-a</NetIP></Filter>");
  EXPECT_FALSE(no_address.matchAll());
  EXPECT_EQ(no_address.netIP(), 0u);
  EXPECT_TRUE(no_address.matchesObject(elsewhere));
}

TEST(DiscoveryFilter, StateAndNameOfObjects) {
  CDiscoveryFilter filter(u"<Filter><State>2 3</State><Name>Plant</Name></Filter>");
  EXPECT_FALSE(filter.matchesObject(Object(u"PC1")));
  EXPECT_TRUE(filter.matchesObject(Object(u"PC1", u"T", u"Plant", u"3")));
  EXPECT_FALSE(filter.matchesObject(Object(u"PC1", u"T", u"plant", u"3")));
  // Setting a new text forgets the old terms.
  filter.setFromXML(u"<Filter/>");
  EXPECT_TRUE(filter.matchesObject(Object(u"PC1")));
}

}  // namespace
}  // namespace zyl::agent
