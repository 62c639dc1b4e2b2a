#include "proxystub/core/special_methods.h"

#include "platform/oleaut/dispatch.h"
#include "proxystub/core/tlb_interface.h"

namespace zyl::ferrox {
namespace {

constexpr IID kStream{0x0000000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kSequentialStream{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
constexpr IID kEnumVariant{0x00020404, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kSubscriptions1{0x61722FB9, 0xD0C8, 0x4C8F, {0x88, 0x2D, 0xD9, 0x61, 0x2B, 0x3D, 0x0E, 0x32}};
constexpr IID kStateEvents{0xB22342F8, 0x210B, 0x491A, {0xA9, 0xBA, 0x2B, 0xDE, 0xAC, 0xE6, 0x4F, 0xC0}};
constexpr IID kSubscriptions2{0x5EBF4C15, 0x7FF2, 0x48B5, {0x9C, 0x30, 0xAB, 0xE9, 0xE0, 0xC9, 0xCC, 0xF6}};
constexpr IID kRecipes{0xCF2C7E03, 0xF2B7, 0x4FB8, {0xA7, 0xA8, 0x49, 0xB9, 0x24, 0x4A, 0x4F, 0x40}};
constexpr IID kAppStream{0x93CB3720, 0x71B6, 0x4FD1, {0xA9, 0x18, 0x52, 0xB1, 0xAC, 0x81, 0x61, 0x20}};

const SpecialMethod kTable[kSpecialMethodCount] = {
    {kStream, u"RemoteRead", 1, 0, 1},
    {kStream, u"RemoteWrite", 1, 0, 1},
    {kStream, u"Read", 1, 0, 1},
    {kStream, u"Write", 1, 0, 1},
    {kSubscriptions1, u"GetAllSubscriptions", 1, 0, 1},
    {kStateEvents, u"OnObjectStateChanged", 1, 1, 2},
    {kStateEvents, u"OnConditionChanged", 1, 1, 2},
    {kStateEvents, u"OnAllocRelationChanged", 1, 1, 2},
    {kStateEvents, u"OnOpIRQStateChanged", 1, 1, 2},
    {kStateEvents, u"OnCommandStateChanged", 1, 1, 3},
    {kSubscriptions2, u"GetAllSubscriptions", 1, 0, 1},
    {kRecipes, u"GetUnitsForPCell", 1, 3, 2},
    {kRecipes, u"GetPhasesForUnit", 1, 3, 2},
    {kRecipes, u"GetParamsForPhase", 1, 3, 2},
    {kRecipes, u"GetDatatypesForPhase", 1, 3, 2},
    {kRecipes, u"GetOperationModesForPhase", 1, 3, 2},
    {kEnumVariant, u"Next", 1, 1, 0},
    {kSequentialStream, u"RemoteRead", 1, 0, 1},
    {kSequentialStream, u"RemoteWrite", 1, 0, 1},
    {kSequentialStream, u"Read", 1, 0, 1},
    {kSequentialStream, u"Write", 1, 0, 1},
    {kAppStream, u"RemoteRead", 1, 0, 1},
    {kAppStream, u"RemoteWrite", 1, 0, 1},
    {kAppStream, u"Read", 1, 0, 1},
    {kAppStream, u"Write", 1, 0, 1},
};

const MemberLink kMemberLink{u"Invoke", 1, u"pdispparams", 2, {0, 1, kNoIndex, kNoIndex},
                             {2, 3, kNoIndex, kNoIndex}};

}  // namespace

const SpecialMethod* SpecialMethodTable() { return kTable; }
const MemberLink& MemberLinkRow() { return kMemberLink; }

void ApplySpecialTables(CTLBInterface* description) {
  for (const SpecialMethod& row : kTable) {
    if (!description->MatchesIID(row.iid)) continue;
    ComPtr<CTLBFunction> f =
        ComPtr<CTLBFunction>::Attach(description->FindFunction(row.method, static_cast<int>(row.invoke_kind)));
    if (!f) continue;
    // A row whose positions the method does not have changes nothing.
    if (row.array_param >= f->parameter_count() || row.count_param >= f->parameter_count()) continue;
    f->SetCountLink(row.array_param, row.count_param);
    if (row.iid == kEnumVariant) {
      CTLBParameter* rgvar = f->GetParameter(row.array_param);
      if (rgvar->base_type() == VT_VARIANT || rgvar->base_type() == kBaseVariantArray)
        rgvar->SetBaseType(kBaseVariantArray);
    }
  }
  const int count = description->function_count();
  for (int i = 0; i < count; ++i) {
    ComPtr<CTLBFunction> f = ComPtr<CTLBFunction>::Attach(description->GetFunction(i));
    if (!f || f->invoke_kind() != 1) continue;
    if (f->name() == kMemberLink.method) {
      CTLBParameter* p = f->FindParameter(kMemberLink.parameter);
      if (p && p->indirection() == 1 && p->base_type() == kBaseUserDefined) {
        for (uint32_t l = 0; l < kMemberLink.link_count; ++l)
          if (kMemberLink.array_member[l] < p->member_count() &&
              kMemberLink.count_member[l] < p->member_count())
            p->GetMember(kMemberLink.array_member[l])->SetCountMember(kMemberLink.count_member[l]);
        // The block travels in its own encoding, as the real structure.
        p->SetUserSize(sizeof(DISPPARAMS));
        p->SetBaseType(kBaseDispParams);
      }
    } else if (f->name() == u"GetIDsOfNames") {
      CTLBParameter* p = f->FindParameter(u"rgszNames");
      if (p && p->base_type() == VT_LPWSTR) p->SetBaseType(kBaseNames);
    }
  }
}

}  // namespace zyl::ferrox
