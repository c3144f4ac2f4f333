/*
 * Stands in for the real receiver of a submit sequence, so that a test can run one and then ask
 * what went wrong. The sequence calls the handler through the interface; the two failure callbacks
 * leave their mark in public fields that the test reads afterwards, and the other callbacks do
 * nothing. Nothing resets those fields, so a handler used for a second sequence still holds the
 * first one's failures.
 */
#pragma once
// What the submit sequence tests share: a handler that keeps what the sequence tells it.

#include <optional>
#include <string>
#include <vector>

#include "serverobjects/ISubmitProxyMsgHandler.h"

namespace KORVAN::VSO::Test {

// A handler that keeps the failures it receives.
class CRecordingHandler : public ISubmitProxyMsgHandler {
 public:
  void OnFileAdded(std::uint32_t, std::uint32_t) override {}
  void OnFolderAdded(std::uint32_t, std::uint32_t) override {}
  void OnSubmitFailed() override { ++SubmitFailed; }
  void OnFailure(const TSubmitFailure& failure) override { Failures.push_back(failure); }
  void OnTriggerRejected(const std::string&) override {}
  void OnCommitted(bool) override {}
  void OnStreamRootCreated(std::uint32_t) override {}
  void RequestAddFileStart(std::uint32_t, const VCM::CFilePath&, const TSha1&, const wxDateTime&,
                           const std::string&, const CArray<VCM::TIntegration>&) override {}
  void RequestAddFileData(const VCM::CByteBuffer&) override {}
  void RequestAddFileEnd(const std::optional<TSha1>&) override {}
  void RequestEditFileStart(std::uint32_t, const VCM::CFilePath&, const VCM::CFilePath&,
                            const TSha1&, const wxDateTime&, const std::string&,
                            const CArray<VCM::TIntegration>&, std::uint8_t, std::uint8_t,
                            std::uint8_t) override {}
  void RequestEditFileData(const VCM::CByteBuffer&) override {}
  void RequestEditFileEnd() override {}
  void RequestAddFolder(std::uint32_t, const VCM::CFilePath&, std::uint8_t) override {}
  void RequestDeleteFile(std::uint32_t, const VCM::CFilePath&,
                         const CArray<VCM::TIntegration>&) override {}
  void RequestDeleteFolder(const VCM::CFilePath&) override {}

  std::vector<TSubmitFailure> Failures;
  // Counted apart from Failures: OnSubmitFailed carries no details and adds no entry there, so a
  // test can check the two notifications independently.
  int SubmitFailed = 0;
};

}  // namespace KORVAN::VSO::Test
