// The diagnosis memory is made by the viewer; another member of the product
// group may have made one of the same name with another size. A tracer then
// refuses it instead of writing past its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/shared_safe_file.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "tests/support/instance_fixture.h"

namespace zyl::diag {
namespace {

class MemorySizeTest : public zyl::test::InstanceTest {};

TEST_F(MemorySizeTest, TracersMapOnlyAMemoryOfTheLayoutsSize) {
  struct Case {
    const char* name;
    DWORD size;
    bool opened;
  } cases[] = {{"one page", 4096, false}, {"one byte short", kMappingSize - 1, false}, {"the layout's size", kMappingSize, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string mutex_name(kMemoryName);
    mutex_name += u"MUT";
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.size, kMemoryName);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    StoreU32(view, kOffViewerPid, static_cast<DWORD>(getpid()));  // "a viewer runs"

    CSharedSafeFile link;
    DWORD viewer = 0;
    EXPECT_EQ(link.Open(kMemoryName, &viewer), c.opened);
    link.Close();
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(mutex);
  }
}

}  // namespace
}  // namespace zyl::diag
