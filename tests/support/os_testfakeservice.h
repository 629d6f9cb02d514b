// The scanner service's side of a filter change, for tests: a thread that
// watches one model's files in the filters folder with plain system calls
// and answers as the service and its event channel would, so that it
// checks the client rather than sharing its code.
//
// On every new ".filter" text:
//   without devices                       the model's ".pnp.list" is deleted;
//   with devices                          ".inquiry" is written when absent
//                                         (USB settings), ".pistatus" when
//                                         a pairing is under way (".pifilterset"
//                                         and ".pi" there, ".pistatus" absent)
//                                         and the filter names a network
//                                         wire, then ".pnp.list" lists the
//                                         filter's text.
// Each answer is scripted: Success writes the file ("success" for
// ".pistatus"), Busy, NotOwner and Fail write their word into ".pistatus",
// Silence writes nothing (a list is still deleted).
//
// The folder is watched through inotify, whose events keep the client's
// order, so what existed when the filter changed is known exactly.
//
// Transcript lines: "filter empty", "filter <n> bytes", "pnp.list removed",
// "pnp.list listed", "inquiry written", "pistatus <word>". VIOLATION lines
// for what a client must not do: a filter changed while no ".pifilterset"
// says a change is under way, a filter that is not one "<devicelist>"
// document, a ".pistatus" the service did not write, and the removal of a
// file that is not the model's (the guard files the service puts beside
// them: another model's filter and a writer's temporary).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class OsTestFakeAnswer { Success, Busy, NotOwner, Fail, Silence };

struct OsTestFakeScript {
    OsTestFakeAnswer pnplist = OsTestFakeAnswer::Success;
    OsTestFakeAnswer inquiry = OsTestFakeAnswer::Success;
    OsTestFakeAnswer pistatus = OsTestFakeAnswer::Success;
    std::string szInquiry;  // the ".inquiry" text
    std::string szPiStatus; // when set, written in place of the answer's word
};

class OsTestFakeService {
public:
    // The folders exist; the guard files are made before the thread runs.
    OsTestFakeService(const std::string &a_szFilters, const std::string &a_szLists, const std::string &a_szModel,
                      const OsTestFakeScript &a_script);
    ~OsTestFakeService();
    OsTestFakeService(const OsTestFakeService &) = delete;
    OsTestFakeService &operator=(const OsTestFakeService &) = delete;

    // Ends the thread (also the destructor's first step).
    void Stop();
    std::vector<std::string> Transcript();
    std::vector<std::string> Violations();

private:
    void Run();
    void Answer(const std::string &a_szFilter);
    void ListPnp(const std::string &a_szFilter);
    void Note(const std::string &a_szLine);
    void Violation(const std::string &a_szWhat);
    std::string Path(const std::string &a_szExtension) const;

    std::string m_szFilters;
    std::string m_szLists;
    std::string m_szModel;
    OsTestFakeScript m_script;
    std::string m_szLastFilter;
    bool m_blFilterSeen = false;
    bool m_blPiStatusOwn = false;
    std::vector<std::string> m_vszGuards;
    std::mutex m_mutex;
    std::vector<std::string> m_vszTranscript;
    std::vector<std::string> m_vszViolations;
    int m_hInotify = -1;
    std::atomic<bool> m_blStop{false};
    std::thread m_thread;
};
