// CUnknown and DECLARE_STD_UNKNOWN: reference counting, the outer unknown, and an object that
// is its own outer unknown.
#include <gtest/gtest.h>

#include "portcls.h"
#include "stdunk.h"

namespace {

// Checks how an object built on CUnknown counts references and where its public IUnknown calls go.
// With a null outer unknown, CTestThing is its own outer and the calls come back to its own count.
// With a RecordingOuter, they stop at that object, and the count moves only through the
// non-delegating interface. The static destroyed counter shows when the object is freed, so each
// test sets it to zero first.
DEFINE_GUID(IID_ITestThing, 0x5E1F0C2AL, 0x7D11, 0x4C9B, 0x8E, 0x21, 0x3A, 0x55, 0x90, 0x0B, 0x17,
            0x6C);

DECLARE_INTERFACE_(ITestThing, IUnknown) {
    STDMETHOD_(int, Value)(THIS) PURE;
};

class CTestThing : public ITestThing, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestThing);
    // Counted in a static because the tests read it after the object is gone.
    ~CTestThing() override { ++destroyed; }
    STDMETHODIMP_(int) Value() { return 42; }
    static inline int destroyed = 0;
};

STDMETHODIMP_(NTSTATUS) CTestThing::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_ITestThing)) {
        *object = PVOID(PUNKNOWN(static_cast<ITestThing*>(this)));
        // The caller owns the reference a successful query returns and must release it.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// An outer unknown that records what reaches it.
struct RecordingOuter : IUnknown {
    int queries = 0, addRefs = 0, releases = 0;
    // Refuses whatever is asked and hands out no pointer, so the caller has nothing to release.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* object) {
        ++queries;
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() { return ULONG(++addRefs); }
    STDMETHODIMP_(ULONG) Release() { return ULONG(++releases); }
};

// The count goes 0, 1 by AddRef, 2 by the successful query, then 1 and 0 by the two releases.
TEST(CUnknown, OwnOuterUnknownCountsAndFreesAtLastRelease) {
    CTestThing::destroyed = 0;
    auto* thing = new CTestThing(nullptr);
    ITestThing* itf = thing;
    EXPECT_EQ(itf->AddRef(), 1u);  // the creator's reference; the count starts at 0

    PVOID object = nullptr;
    ASSERT_EQ(itf->QueryInterface(IID_ITestThing, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, itf);
    EXPECT_EQ(static_cast<ITestThing*>(object)->Value(), 42);

    // A non-null start value shows that the failed query itself clears the pointer.
    object = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(itf->QueryInterface(IID_IPortMidi, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(thing->CUnknown::NonDelegatingQueryInterface(IID_IUnknown, nullptr),
              STATUS_INVALID_PARAMETER);

    EXPECT_EQ(itf->Release(), 1u);  // the query's reference; an unknown IID added none
    EXPECT_EQ(CTestThing::destroyed, 0);
    EXPECT_EQ(itf->Release(), 0u);
    EXPECT_EQ(CTestThing::destroyed, 1);
}

TEST(CUnknown, PublicUnknownForwardsToTheOuterOne) {
    RecordingOuter outer;
    CTestThing::destroyed = 0;
    auto* thing = new CTestThing(&outer);
    EXPECT_EQ(thing->GetOuterUnknown(), &outer);
    ITestThing* itf = thing;
    itf->AddRef();
    itf->Release();
    PVOID object;
    itf->QueryInterface(IID_ITestThing, &object);
    EXPECT_EQ(outer.addRefs, 1);
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(outer.queries, 1);

    // The aggregate's owner holds it through the non-delegating unknown.
    PNONDELEGATINGUNKNOWN inner = thing;
    // The result is 1 although AddRef was called on the public interface before: that call went to
    // the outer object and left this count at 0.
    EXPECT_EQ(inner->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CTestThing::destroyed, 1);
}

}  // namespace
