# Progress lines for whoever builds: `pip install .` keeps the build's own
# output to itself unless run with -v, so each line goes to the controlling
# terminal when there is one, and to the build output otherwise.
#   tvko_say(<text>)             a line now (while configuring)
#   tvko_progress(<target>)      counts <target>'s compilations: a line at the
#                                first and then about every tenth of the build
#   tvko_progress_finish(<dir> <text>)  sets the total and the opening line of each build
set(TVKO_SAY ${CMAKE_SOURCE_DIR}/cmake/say.sh)
set(TVKO_PROGRESS_FILE ${CMAKE_BINARY_DIR}/progress-count)
set_property(GLOBAL PROPERTY TVKO_PROGRESS_TARGETS "")

function(tvko_say text)
  execute_process(COMMAND sh ${TVKO_SAY} --first "${text}")
endfunction()

function(tvko_progress target)
  set_property(GLOBAL APPEND PROPERTY TVKO_PROGRESS_TARGETS ${target})
endfunction()

function(tvko_progress_finish text)
  get_property(targets GLOBAL PROPERTY TVKO_PROGRESS_TARGETS)
  set(total 0)
  foreach(t ${targets})
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.cpp$")
    list(LENGTH srcs n)
    math(EXPR total "${total} + ${n}")
  endforeach()
  add_custom_target(tvko_progress_start
    COMMAND sh ${TVKO_SAY} --reset ${TVKO_PROGRESS_FILE} "${text} (${total} C++ sources)"
    VERBATIM)
  foreach(t ${targets})
    add_dependencies(${t} tvko_progress_start)
    set_property(TARGET ${t} PROPERTY RULE_LAUNCH_COMPILE "sh ${TVKO_SAY} --count ${TVKO_PROGRESS_FILE} ${total} --")
  endforeach()
endfunction()
