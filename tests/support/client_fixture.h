// The client built in-process as at start-up, for tests that drive it
// through a scripted terminal: its configuration and save directory in a
// temporary directory, its output thrown away, a screen of 24 by 80.
#pragma once

#include <fcntl.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "client.h"
#include "cui/cui.h"
#include "cui/terminal.h"
#include "defaults.h"
#include "support/env.h"
#include "support/scripted_terminal.h"

namespace testsupport {

class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path().string();
        OptionMap settings = defaultOptions();
        settings["configlocation"] = dir_ + "/config";
        settings["savelocation"] = dir_;
        cui::SetOutputFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        ASSERT_FALSE(initClient(std::move(settings)));
        c_ = quillmarsh;
        c_->UseTerminal(term_);
        c_->Height = 24;
        c_->Width = 80;
    }
    // The client outlives the test (until the next one builds its own): a
    // save still under way must not report to the scripted terminal, which
    // goes with the test.
    void TearDown() override {
        if (c_ == nullptr) return;
        (void)c_->SettleLoads();
        (void)c_->SettleSaves();
        std::scoped_lock lock(c_->mu);
        c_->UseTerminal(cui::RealTerminal());
    }

    TempDir tmp_;
    std::string dir_;
    ScriptedTerminal term_;
    client* c_ = nullptr;
};

}  // namespace testsupport
