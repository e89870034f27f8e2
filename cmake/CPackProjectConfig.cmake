# Included by cpack for each generator (CPACK_PROJECT_CONFIG_FILE). The strip that CPack runs on
# the Windows programs writes the time of the run into their PE header unless SOURCE_DATE_EPOCH
# names another: the commit's time, as everywhere in the release files.
if(CPACK_ZO_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ZO_SOURCE_DATE_EPOCH}")
endif()
