// CDynamicProvider: a server of a configured server type that announces
// itself at run time instead of standing in the ".dcf" files: registered by
// a process of this computer, or published by another computer's service as
// a discovery object. It is described by a small XML document (root "Data"
// with the elements Name, Host, Type, Prefix, ProgId, ProjectName and
// RedundancyApplication) and stands in the tables under its configuration
// name "<?XML><Cfg>...</Cfg>", which carries its ProgID, project and
// redundancy application to the client that looks its prefix up.
//
// Ownership: immutable once made; shared (std::shared_ptr) by the
// repository's table and the threads that enter it into data objects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class CDynamicProvider {
 public:
  using Ptr = std::shared_ptr<const CDynamicProvider>;

  // Null when the text is not a well-formed document or a provider without
  // Type, Host, Prefix or ProgId. Host and Prefix are held in normal form.
  static Ptr FromDescription(std::u16string_view xml);

  // The document of the provider's discovery object (values escaped).
  std::u16string DiscoveryData() const;
  std::u16string ConfigName() const;

  const std::u16string& Name() const { return name_; }
  const std::u16string& Host() const { return host_; }
  const std::u16string& Type() const { return type_; }
  const std::u16string& Prefix() const { return prefix_; }
  const std::u16string& ProgId() const { return progid_; }
  const std::u16string& ProjectName() const { return project_; }
  const std::u16string& RedundancyApplication() const { return redundancy_; }

 private:
  std::u16string name_, host_, type_, prefix_, progid_, project_, redundancy_;
};
