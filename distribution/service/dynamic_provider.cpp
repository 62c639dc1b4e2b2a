/*
 * Builds a provider from an XML description and writes it back out in two forms: the discovery
 * data and a configuration name. The discovery data uses the same root and element names that
 * FromDescription reads, so the two must change together.
 */
#include "distribution/service/dynamic_provider.h"

#include "distribution/service/dist_xml.h"
#include "distribution/service/ini_helper.h"
#include "platform/base/errors.h"

CDynamicProvider::Ptr CDynamicProvider::FromDescription(std::u16string_view xml) {
  HRESULT hr = S_OK;
  std::unique_ptr<DistXmlDocument> doc = DistXmlDocument::Parse(xml, &hr);
  if (!doc) return nullptr;
  DistXmlNode root = doc->Root();
  if (!root.IsNamed("Data")) return nullptr;
  auto provider = std::make_shared<CDynamicProvider>();
  // A missing child gives an empty node whose Text is empty, so absent and empty elements end up
  // alike and no lookup needs its own check.
  provider->name_ = root.FirstChild("Name").Text();
  provider->host_ = CIniHelper::NormalForm(root.FirstChild("Host").Text());
  provider->type_ = root.FirstChild("Type").Text();
  provider->prefix_ = CIniHelper::NormalForm(root.FirstChild("Prefix").Text());
  provider->progid_ = root.FirstChild("ProgId").Text();
  provider->project_ = root.FirstChild("ProjectName").Text();
  provider->redundancy_ = root.FirstChild("RedundancyApplication").Text();
  // Host and prefix are tested in their normal form. Name, project and redundancy may stay empty.
  if (provider->type_.empty() || provider->host_.empty() || provider->prefix_.empty() || provider->progid_.empty())
    return nullptr;
  return provider;
}

std::u16string CDynamicProvider::DiscoveryData() const {
  std::u16string text = u"<Data><State></State>";
  const struct {
    const char16_t* element;
    const std::u16string* value;
  } items[] = {{u"Name", &name_},       {u"Host", &host_},   {u"Type", &type_},
               {u"Prefix", &prefix_},   {u"ProgId", &progid_}, {u"ProjectName", &project_},
               {u"RedundancyApplication", &redundancy_}};
  for (const auto& item : items) {
    text += u'<';
    text += item.element;
    text += u'>';
    // Element content, so quotes can stay as they are. Empty values still get their element.
    text += XmlEscape(*item.value, false);
    text += u"</";
    text += item.element;
    text += u'>';
  }
  return text + u"</Data>";
}

// Empty parts are left out entirely, unlike in DiscoveryData; the order is fixed, so equal fields
// give equal names.
std::u16string CDynamicProvider::ConfigName() const {
  std::u16string name = u"<?XML><Cfg>";
  if (!progid_.empty()) name += u"<ProgId>" + progid_ + u"</ProgId>";
  if (!project_.empty()) name += u"<Prj>" + project_ + u"</Prj>";
  if (!redundancy_.empty()) name += u"<Red>" + redundancy_ + u"</Red>";
  return name + u"</Cfg>";
}
