# Checks that the committed pictures of the programs (art/) are what art/make_art.py writes
# from their text sources. Run with -DPYTHON=... -DSOURCE=<repository> -DOUT=<scratch folder>.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${PYTHON} ${SOURCE}/art/make_art.py ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "art/make_art.py failed")
endif()
foreach(picture apply_glyph.bmp zoconfig.ico)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${picture}
                          ${SOURCE}/art/${picture} RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "art/${picture} is not what art/make_art.py writes: "
                        "run art/make_art.py and commit the result")
  endif()
endforeach()
