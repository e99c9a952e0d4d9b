// gtest main for every test binary: an unexpected verifier report fails the running test
// with the rule's name, the call site and the device's recent IRPs; an expectation that no
// report met fails it too.
#include <gtest/gtest.h>

#include "kvsim/verifier.h"

namespace {

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { kvsim::Verifier::Get().Reset(); }
    void OnTestEnd(const testing::TestInfo&) override { kvsim::Verifier::Get().Reset(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    kvsim::Verifier::Get().SetFailureHook([](const kvsim::Finding& f) {
        ADD_FAILURE() << "verifier: " << f.rule << " at " << f.site << ": " << f.detail
                      << (f.history.empty() ? "" : "\nrecent IRPs:\n" + f.history);
    });
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    return RUN_ALL_TESTS();
}
