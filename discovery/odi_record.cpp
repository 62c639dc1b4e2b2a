#include "discovery/odi_record.h"

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::discovery {
namespace {

std::optional<std::u16string> ChildText(const xml::xmlNode& root, const WCHAR* path) {
  Text text;
  if (xml::xmlGetChildText(root, path, text.out()) != S_OK) return std::nullopt;
  return text.str();
}

// A number read with a fallback when missing or not a number.
DWORD ChildNumber(const xml::xmlNode& root, const WCHAR* path, DWORD fallback) {
  return xml::xmlGetChildNumber(root, path, fallback);
}

}  // namespace

CODIRecord CODIRecord::FromObject(const WCHAR* text) {
  CODIRecord record;
  if (FAILED(xml::xmlLoad(text, &record.item))) return record;
  const xml::xmlNode& root = record.item;
  Text data;
  if (xml::xmlGetChildXml(root, u"Data", data.out()) == S_OK) record.data = data.str();
  record.state = ChildText(root, u"Data/State");
  record.fqName = ChildText(root, u"Header/FQName");
  record.ip = ChildText(root, u"Header/IP");
  record.mask = ChildText(root, u"Header/Mask");
  record.domain = ChildText(root, u"Header/Domain");
  record.ipSegment = ChildText(root, u"Header/IPSegment");
  record.secMode = ChildNumber(root, u"Header/SecMode", 0);
  record.visible = ChildNumber(root, u"Header/Visible", 1) != 0;
  record.objectId = static_cast<LONG>(xml::xmlGetChildNumberEx(root, u"Header/ObjectID"));
  if (record.fqName) {
    // computer:type:name:unicity; a part counts only when its colon exists.
    const std::u16string& name = *record.fqName;
    const size_t first = name.find(u':');
    if (first != std::u16string::npos) {
      record.computerPart = name.substr(0, first);
      const size_t second = name.find(u':', first + 1);
      if (second != std::u16string::npos) {
        record.typePart = name.substr(first + 1, second - first - 1);
        const size_t third = name.find(u':', second + 1);
        if (third != std::u16string::npos) record.namePart = name.substr(second + 1, third - second - 1);
      }
    }
  }
  return record;
}

CODIRecord CODIRecord::FromComputer(const WCHAR* text) {
  CODIRecord record;
  if (FAILED(xml::xmlLoad(text, &record.item))) return record;
  const xml::xmlNode& root = record.item;
  record.computer = ChildText(root, u"Computer");
  record.ip = ChildText(root, u"IP");
  record.domain = ChildText(root, u"Domain");
  record.state = ChildText(root, u"State");
  record.mask = ChildText(root, u"IPMask");
  record.secMode = ChildNumber(root, u"SecMode", 0);
  return record;
}

}  // namespace zyl::discovery

using zyl::discovery::CODIRecord;

namespace {

const CODIRecord* Record(void* record) { return static_cast<const CODIRecord*>(record); }

const WCHAR* Field(void* record, std::optional<std::u16string> CODIRecord::*field) {
  if (!record) return u"";
  const std::optional<std::u16string>& value = Record(record)->*field;
  return value ? value->c_str() : nullptr;
}

HRESULT Property(void* record, const std::u16string& path, BSTR* value) {
  if (!record || !value) return E_POINTER;
  *value = nullptr;
  try {
    const HRESULT hr = zyl::xml::xmlGetChildText(Record(record)->item, path.c_str(), value);
    if (hr == S_OK) return S_OK;
    SysFreeString(*value);
    *value = nullptr;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

extern "C" {

const WCHAR* odi_getObjectName(void* record) { return Field(record, &CODIRecord::namePart); }
const WCHAR* odi_getObjectType(void* record) { return Field(record, &CODIRecord::typePart); }
const WCHAR* odi_getObjectComputer(void* record) { return Field(record, &CODIRecord::computerPart); }
const WCHAR* odi_getObjectFQName(void* record) { return Field(record, &CODIRecord::fqName); }
const WCHAR* odi_getObjectState(void* record) { return Field(record, &CODIRecord::state); }
const WCHAR* odi_getObjectData(void* record) { return Field(record, &CODIRecord::data); }
LONG odi_getObjectID(void* record) { return record ? Record(record)->objectId : 0; }
bool odi_isOjectVisible(void* record) { return record ? Record(record)->visible : false; }
const WCHAR* odi_getComputerIP(void* record) { return Field(record, &CODIRecord::ip); }
const WCHAR* odi_getComputerMask(void* record) { return Field(record, &CODIRecord::mask); }
const WCHAR* odi_getComputerDomain(void* record) { return Field(record, &CODIRecord::domain); }
DWORD odi_getComputerSecMode(void* record) { return record ? Record(record)->secMode : 0; }
HRESULT odi_getComputerProperty(void* record, const WCHAR* name, BSTR* value) {
  return Property(record, name ? name : u"", value);
}
HRESULT odi_getObjectProperty(void* record, const WCHAR* name, BSTR* value) {
  return Property(record, std::u16string(u"Data/") + (name ? name : u""), value);
}

}  // extern "C"
