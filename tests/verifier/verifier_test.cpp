/*
 * Checks the verifier's bookkeeping by planting rule reports: one announced with Expect is
 * recorded as a finding, one not announced fails the running test, and one made while disabled
 * leaves no count.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "kvsim/verifier.h"

using kvsim::Verifier;

TEST(Verifier, ExpectedReportIsRecordedNotFailed) {
    // Must come before the report; an unannounced rule raises a test failure, as the next test
    // shows.
    Verifier::Get().Expect("SAMPLE_RULE");
    EXPECT_TRUE(kvsim::ReportViolation("SAMPLE_RULE", kvsim::Site::current(), "planted"));
    EXPECT_EQ(Verifier::Get().Count("SAMPLE_RULE"), 1);
    EXPECT_TRUE(Verifier::Get().UnmetExpectations().empty());
    auto findings = Verifier::Get().Findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_TRUE(findings[0].expected);
    EXPECT_NE(findings[0].site.find("verifier_test.cpp"), std::string::npos);
}

TEST(Verifier, UnexpectedReportFailsTheTestWithRuleAndSite) {
    // The macro absorbs the failure and passes only if exactly one non-fatal failure containing
    // this text is raised.
    EXPECT_NONFATAL_FAILURE(kvsim::ReportViolation("OTHER_RULE", kvsim::Site::current(), "planted"),
                            "verifier: OTHER_RULE at verifier_test.cpp");
}

TEST(Verifier, DisabledVerifierReportsNothing) {
    Verifier::SetEnabled(false);
    EXPECT_FALSE(kvsim::ReportViolation("SAMPLE_RULE", kvsim::Site::current(), "off"));
    // Switched back on before the last check, so later tests in the same process do not run with
    // reporting off.
    Verifier::SetEnabled(true);
    EXPECT_EQ(Verifier::Get().Count("SAMPLE_RULE"), 0);
}

TEST(Verifier, UnmetExpectationIsListed) {
    Verifier::Get().Expect("NEVER_SEEN", 2);
    auto unmet = Verifier::Get().UnmetExpectations();
    ASSERT_EQ(unmet.size(), 1u);
    // Two reports were expected and none made, hence x2.
    EXPECT_EQ(unmet[0], "NEVER_SEEN x2");
}
