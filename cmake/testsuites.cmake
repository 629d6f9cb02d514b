# zvs_add_test_suites(<target> [LABELS <label>...] [FRESH <suite>...]
#                     [PROCESS_NAME <suite>...] [LAUNCHER <program>])
#
# One CTest test per GoogleTest suite of <target>: the suite's cases run in
# one process, in their declared order. Starting a sanitized test program
# costs far more than most cases, so a process per case made the start-up
# most of the test run. The FRESH suites hold cases that need a process
# of their own (they check what a process does the first time); each of
# their cases is a test. Every test writes a JSON report under
# <build>/test-results/, from which the test command counts cases. The
# PROCESS_NAME suites run a process under a name the product looks for in
# the machine's process list, or look for one there, which any other such
# suite's process would answer, so they never run beside each other. A
# LAUNCHER runs the program with its arguments (not the listing).
#
# The suites are listed when CTest reads the tests, so a rebuilt program
# needs no new configure.
function(zvs_add_test_suites a_target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAUNCHER" "LABELS;FRESH;PROCESS_NAME")
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${a_target}_suites.cmake")
    file(GENERATE OUTPUT "${script}" CONTENT "
set(zvs_exe \"$<TARGET_FILE:${a_target}>\")
set(zvs_fresh \"${arg_FRESH}\")
set(zvs_process_name \"${arg_PROCESS_NAME}\")
execute_process(COMMAND \"\${zvs_exe}\" --gtest_list_tests
    OUTPUT_VARIABLE zvs_list RESULT_VARIABLE zvs_rc TIMEOUT 60)
if(NOT zvs_rc EQUAL 0)
    add_test(${a_target}_NOT_LISTED \"\${zvs_exe}\" --gtest_list_tests)
    return()
endif()
function(zvs_test a_name)
    string(REPLACE \"/\" \"_\" zvs_file \"\${a_name}\")
    add_test(\"\${a_name}\" ${arg_LAUNCHER} \"\${zvs_exe}\" \"--gtest_filter=\${ARGV1}\"
        \"--gtest_output=json:${CMAKE_BINARY_DIR}/test-results/${a_target}.\${zvs_file}.json\")
    set_tests_properties(\"\${a_name}\" PROPERTIES TIMEOUT 600
        WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\" LABELS \"${arg_LABELS}\")
    string(REGEX REPLACE \"[.].*\" \"\" zvs_base \"\${a_name}\")
    string(REGEX REPLACE \"^.*/\" \"\" zvs_base \"\${zvs_base}\")
    list(FIND zvs_process_name \"\${zvs_base}\" zvs_process_name_at)
    if(NOT zvs_process_name_at EQUAL -1)
        set_tests_properties(\"\${a_name}\" PROPERTIES RESOURCE_LOCK process_names)
    endif()
endfunction()
string(REPLACE \"\\n\" \";\" zvs_lines \"\${zvs_list}\")
set(zvs_suite \"\")
set(zvs_at -1)
foreach(zvs_line IN LISTS zvs_lines)
    if(zvs_line MATCHES \"^([A-Za-z_][A-Za-z0-9_/]*)\\\\.\")
        set(zvs_suite \"\${CMAKE_MATCH_1}\")
        list(FIND zvs_fresh \"\${zvs_suite}\" zvs_at)
        if(zvs_at EQUAL -1)
            zvs_test(\"\${zvs_suite}\" \"\${zvs_suite}.*\")
        endif()
    elseif(NOT zvs_at EQUAL -1 AND zvs_line MATCHES \"^  ([A-Za-z0-9_/]+)\")
        zvs_test(\"\${zvs_suite}.\${CMAKE_MATCH_1}\" \"\${zvs_suite}.\${CMAKE_MATCH_1}\")
    endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
