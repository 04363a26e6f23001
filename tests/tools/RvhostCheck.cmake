# Runs the example host program on simulated boards and checks what it
# printed and saved. Called as
#   cmake -DRVHOST=... -DPLUGIN=... -DWORK=dir -DCASE=dd|frames|errors|saves|config|tpx|strip|kv5|quad|stop|signals|simopts|readme|oldfw|oldfw_frames|oldfw_nochip|ovarin_host|usb_host|brastel_host|tandrel3 -P RvhostCheck.cmake

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

# Runs rvhost with the arguments; sets OUT (stdout and stderr) and RC.
function(rvhost)
  execute_process(COMMAND ${RVHOST} ${ARGV} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 60)
  set(OUT "${out}${err}" PARENT_SCOPE)
  set(RC "${rc}" PARENT_SCOPE)
endfunction()

# Runs rvhost with the arguments in the background and sends it the signal
# `sig` (INT, TERM, HUP) `after` seconds after it printed a line beginning
# with `at`, and the signal again at once when it printed a line beginning
# with `again` ("-": never); sets OUT, RC and NOTICE_MS, the milliseconds from
# the signal until rvhost said "stopping (...)..." (its output is read line
# by line as it comes).
function(rvhost_signal sig at after again)
  set(out ${WORK}/interrupt.out)
  execute_process(COMMAND sh -c [=[
out=$1; sig=$2; at=$3; after=$4; again=$5; shift 5
rm -f "$out" "$out.fifo" "$out.sent" "$out.noticed"
mkfifo "$out.fifo" || exit 1
"$@" > "$out.fifo" 2>&1 &
pid=$!
while IFS= read -r line; do
  case $line in
    "stopping ("*) date +%s%3N > "$out.noticed" ;;
  esac
  case $line in
    "$at"*) (sleep "$after"; date +%s%3N > "$out.sent"; kill -$sig $pid) & ;;
  esac
  if [ "$again" != - ]; then
    case $line in
      "$again"*) kill -$sig $pid ;;
    esac
  fi
  printf '%s\n' "$line" >> "$out"
done < "$out.fifo"
wait $pid
rc=$?
wait
echo "rc=$rc notice=$(( $(cat "$out.noticed" 2>/dev/null || echo 9999999999999) - $(cat "$out.sent" 2>/dev/null || echo 0) ))"
]=] sh ${out} ${sig} ${at} ${after} ${again} ${RVHOST} ${ARGN}
                  OUTPUT_VARIABLE status RESULT_VARIABLE rc TIMEOUT 150)
  file(READ ${out} text)
  if(NOT rc EQUAL 0 OR NOT status MATCHES "rc=([0-9]+) notice=([0-9]+)")
    fail("signalled run: ${rc} ${status}:\n${text}")
  endif()
  set(RC ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(NOTICE_MS ${CMAKE_MATCH_2} PARENT_SCOPE)
  set(OUT "${text}" PARENT_SCOPE)
endfunction()

# rvhost_signal with one Ctrl-C.
function(rvhost_interrupt at after)
  rvhost_signal(INT ${at} ${after} - ${ARGN})
  set(RC ${RC} PARENT_SCOPE)
  set(NOTICE_MS ${NOTICE_MS} PARENT_SCOPE)
  set(OUT "${OUT}" PARENT_SCOPE)
endfunction()

# Runs rvhost with the arguments in the background and, once the file NAME
# it saves in its work folder (dir/.rvhost-save-*/NAME) holds `size` bytes,
# does `action` to that file: rm (removes it), truncate (cuts it to half its
# size) or overwrite (writes 16 other bytes over its first ones); sets OUT
# and RC.
function(rvhost_meddle dir name size action)
  execute_process(COMMAND sh -c [=[
dir=$1; name=$2; size=$3; action=$4; shift 4
"$@" > "$dir/meddle.out" 2>&1 &
pid=$!
tries=0
while :; do
  for f in "$dir"/.rvhost-save-*/"$name"; do :; done
  if [ -f "$f" ] && [ "$(stat -c %s "$f")" -ge "$size" ]; then break; fi
  tries=$((tries + 1))
  if [ $tries -gt 1200 ]; then echo "no file $name of $size bytes"; break; fi
  sleep 0.05
done
case $action in
  rm) rm -f "$f" ;;
  truncate) truncate -s $((size / 2)) "$f" ;;
  overwrite) printf 'rvhost-meddled!!' | dd of="$f" conv=notrunc status=none ;;
esac
wait $pid
echo "rc=$?"
]=] sh ${dir} ${name} ${size} ${action} ${RVHOST} ${ARGN}
                  OUTPUT_VARIABLE status RESULT_VARIABLE rc TIMEOUT 120)
  file(READ ${dir}/meddle.out text)
  if(NOT rc EQUAL 0 OR NOT status MATCHES "^rc=([0-9]+)\n$")
    fail("meddled run (${action}): ${rc} ${status}:\n${text}")
  endif()
  set(RC ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(OUT "${text}" PARENT_SCOPE)
endfunction()

# Fails when a save left its work folder in dir.
function(expect_no_work_folders dir what)
  file(GLOB leftovers LIST_DIRECTORIES true ${dir}/.rvhost-save-*)
  if(leftovers)
    fail("${what}: work folders left behind: ${leftovers}\n${OUT}")
  endif()
endfunction()

function(expect_output regex)
  if(NOT OUT MATCHES "${regex}")
    fail("output does not match \"${regex}\":\n${OUT}")
  endif()
endfunction()

# After a series of frames of 5 s stopped about 2 s into its frame 1 and
# saved with PREFIX: frame 1 said to be cut short, in the output and in
# PREFIX_0001.txt.info, frame 0 whole (and without .info). (The exposure
# said is any below 5 s: a loaded machine may begin frame 1 late.)
function(expect_cut_short prefix)
  if(NOT RC EQUAL 0 OR NOT OUT MATCHES "frame 0: [^\n]*\n   saved as [^\n]*\n(stopping [^\n]*\n)?frame 1: [^\n]*\n   cut short by the stop: exposed about [0-4]\\.[0-9] s of 5 s \\(by rvhost's clock\\)\n   saved as [^\n]*_0001.txt\nframes received: 2 of 12 \\(stopped\\)\n")
    fail("a series stopped during frame 1: exit code ${RC}:\n${OUT}")
  endif()
  set(info "")
  if(EXISTS ${prefix}_0001.txt.info)
    file(READ ${prefix}_0001.txt.info info)
  endif()
  if(NOT info MATCHES "\nAcqTime=5\nExposure=[0-4]\\.[0-9]\nCutShort=1\n" OR EXISTS ${prefix}_0000.txt.info
     OR NOT EXISTS ${prefix}_0001.txt)
    fail("${prefix}_0001.txt.info: \"${info}\"")
  endif()
endfunction()

# Runs rvhost once per row "arguments (separated by ",") | exit code |
# output": a run that fails must print "rvhost: ..." and the output on one
# line, one that succeeds the output anywhere. Arguments beginning with
# "@NAME," run the plug-in NAME_PLUGIN in place of PLUGIN.
function(expect_rows)
  foreach(c ${ARGV})
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 args)
    list(GET parts 1 code)
    list(GET parts 2 msg)
    set(plugin ${PLUGIN})
    if(args MATCHES "^@([a-z]+),(.*)")
      set(plugin ${${CMAKE_MATCH_1}_PLUGIN})
      set(args "${CMAKE_MATCH_2}")
    endif()
    string(REPLACE "," ";" args "${args}")
    rvhost(${plugin} ${args})
    if(code EQUAL 0)
      set(want "${msg}")
    else()
      set(want "rvhost: [^\n]*${msg}")
    endif()
    if(NOT RC EQUAL code OR NOT OUT MATCHES "${want}")
      fail("rvhost ${args}: exit code ${RC} (want ${code}), output:\n${OUT}")
    endif()
  endforeach()
endfunction()

# --bias 50 on a board of each kind given: the bias sensed, read through the
# device's own conversion of the board's sense channel, follows the setting.
function(expect_bias_follows)
  foreach(kind ${ARGV})
    rvhost(${PLUGIN} --sim ${kind}:RVHB1 --bias 50 --no-log)
    if(NOT RC EQUAL 0 OR NOT OUT MATCHES "bias 50 V: set, sensed (49\\.[5-9]|50\\.[0-4])[0-9]* V")
      fail("${kind} --bias 50: exit code ${RC}:\n${OUT}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(CASE STREQUAL "dd")
  # A short data-driven measurement streamed to a hit file in many small
  # blocks: the summary and the file must hold the same hits, each once, in
  # the order they came.
  set(hits ${WORK}/out/hits.t3pa)
  file(MAKE_DIRECTORY ${WORK}/out)
  foreach(run 1 2) # the second run replaces the file of the first
    rvhost(${PLUGIN} --sim tpx3:RVH002 --sim-hits 20000 --mode data-driven --time 0.2 --save-hits ${hits}
           --param DDBlockDivider=1024)
    if(NOT RC EQUAL 0)
      fail("run ${run}: exit code ${RC}:\n${OUT}")
    endif()
  endforeach()
  expect_output("hits received: 20000\n")
  expect_output("x +0, y +0: ToA 0.0000 ns, ToT 1\n +x +1, y +0: ToA 73.4375 ns, ToT 2\n")
  file(STRINGS ${hits} lines)
  list(LENGTH lines n)
  list(GET lines 0 header)
  list(GET lines 2 second)
  if(NOT n EQUAL 20001 OR NOT header MATCHES "^Index\tMatrix Index\tToA\tToT\tFToA\tOverflow$"
     OR NOT second STREQUAL "1\t1\t3\t2\t1\t0")
    fail("${hits}: ${n} lines, header \"${header}\", second line \"${second}\"")
  endif()
  if(NOT EXISTS ${hits}.info)
    fail("no ${hits}.info")
  endif()
  # A raw file holds the stream's packets that came (16-byte header, 8 bytes a
  # hit), not the blocks they filled; the hits in it are counted.
  rvhost(${PLUGIN} --sim tpx3:RVH002 --sim-hits 2000 --mode dd --time 0.2 --save-hits ${WORK}/raw.t3r --no-log)
  file(SIZE ${WORK}/raw.t3r size)
  if(NOT RC EQUAL 0 OR NOT size EQUAL 16016)
    fail("raw.t3r: exit code ${RC}, ${size} bytes (want 16016):\n${OUT}")
  endif()
  expect_output("hits received: 2000\n")
  # Without saving, the hits are decoded in memory.
  rvhost(${PLUGIN} --sim tpx3:RVH002 --sim-hits 2500 --mode dd --time 0.2 --show-hits 1)
  if(NOT RC EQUAL 0)
    fail("in-memory run: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("hits received: 2500\nfirst hits[^\n]*\n +x +0, y +0: ToA 0.0000 ns, ToT 1\nclose: 0\n")

elseif(CASE STREQUAL "frames")
  # Event-count mode: every pixel counts what the simulated chip holds.
  file(MAKE_DIRECTORY ${WORK}/frames)
  rvhost(${PLUGIN} --sim tpx3:RVH003 --sim-counts 5,7,3 --frames 2 --time 0.05 --op-mode event
         --save-frames ${WORK}/frames/f)
  if(NOT RC EQUAL 0)
    fail("exit code ${RC}:\n${OUT}")
  endif()
  expect_output("frame 1: 256 x 256, 65536 non-zero pixels; sums: iToT 327680, EventCount 458752, HitCount 196608\n")
  expect_output("frames received: 2 of 2\n")
  file(STRINGS ${WORK}/frames/f_0001_EventCount.txt rows)
  list(LENGTH rows n)
  list(GET rows 255 last)
  string(REGEX MATCHALL "7" sevens "${last}")
  list(LENGTH sevens k)
  if(NOT n EQUAL 256 OR NOT k EQUAL 256 OR NOT last MATCHES "^(7 )+7$")
    fail("f_0001_EventCount.txt: ${n} rows, last row \"${last}\"")
  endif()

elseif(CASE STREQUAL "errors")
  # arguments (separated by ",") | exit code | message: a row per bad command line
  set(cases
    "--bogus|1|unexpected argument \"--bogus\""
    "--frames,x|1|--frames wants a whole number"
    "--frames,-2|1|--frames wants a whole number"
    "--time,0|1|--time wants a time in seconds"
    "--time|1|--time needs a value"
    "--mode,slow|1|--mode is one of frame, data-driven, dd"
    "--mode,dd,--save-hits,h.txt|1|ending in .t3pa or .t3p"
    "--save-hits,h.t3pa|1|--save-hits is for --mode data-driven"
    "--sim-hits,10|1|need a simulated Timepix3 board"
    "--sim,tpx3:RVH004,--device,1|1|device number 1 out of range: the plug-in offers 1 device"
    "--sim,tpx3:RVH004,--param,DDBlockDivider=x|1|\"x\" is not a value of parameter DDBlockDivider"
    "--sim,fp:RVH005:deviceid=QuorDAQ KX7A WA sn: 0005,--mode,dd|4|device #0 is not connected: Cannot find firmware file"
    # a series of single frames holds no multi-frame: refused before it runs
    "--sim,tiled:RVH007,--frames,1,--time,0.2,--save-raw,${WORK}/one.raw|1|--save-raw saves the multi-frame of a burst"
    # a folder holds no configuration: refused before anything is done
    "--sim,tpx3:RVH008,--config-to-device,${WORK}|1|--config-to-device: [^\n]* is not a regular file"
    # the names of before are refused with the new ones
    "--config-load,x|1|--config-load is now --config-from-device FILE"
  )
  list(APPEND cases
    # every mode is named when one is wrong
    "--mode,slow|1|--mode is one of frame, data-driven, dd, sparse, compressed, tdi, crw, fast"
    # a serial is a word: not empty, not an option
    "--sim,tpx3:-3|1|--sim tpx3:-3: a SERIAL is a word"
    "--sim,mpx3:,--sim-counts,1|1|SERIAL"
    # a count out of range says the range, whichever end
    "--frames,0|1|--frames wants a whole number from 1 to 1000000, got \"0\""
    "--frames,1000001|1|--frames wants a whole number from 1 to 1000000, got \"1000001\""
    # an operation mode is refused where the device has no use for it, naming
    # the kinds that take it
    "--op-mode,12|1|--op-mode is one of toa-tot, toa, event \\(Timepix3\\) or a number from 0 to 11 \\(Timepix2\\), got \"12\""
    "--sim,tpx3:RVH051,--op-mode,3|1|--op-mode 0-11 is the operation mode of Timepix2 devices \\(simulated: tpx2, tpx2b8, tandreltpx2\\). device #0 is a Timepix3 device \\(its modes are toa-tot, toa, event\\)\n"
    "--sim,mpx3:RVH052,--op-mode,3|1|--op-mode 0-11 is the operation mode of Timepix2 devices [^\n]* device #0 is not one and has no operation modes\n"
    "--sim,mpx3:RVH053,--op-mode,event|1|--op-mode toa-tot, toa or event is the operation mode of Timepix3 devices \\(simulated: tpx3, [^\n]*vesmar\\). device #0 is not one"
    "--sim,tpx2:RVH054,--op-mode,toa|1|--op-mode toa-tot, toa or event [^\n]* device #0 is a Timepix2 device \\(its modes are the numbers 0-11\\)"
  )
  expect_rows(${cases})
  # brastel.ini is for the brastel plug-in: a warning for another
  rvhost(${PLUGIN} --ini Key=1 --no-log)
  if(NOT RC EQUAL 0)
    fail("--ini: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("rvhost: warning: --ini writes \"brastel.ini\", which only the brastel plug-in reads")
  # boards of one kind are told apart by the serial given
  rvhost(${PLUGIN} --sim tpx3:RVH041 --sim tpx3:RVH042 --no-log)
  if(NOT RC EQUAL 0)
    fail("two tpx3 boards: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("#0 QuorDAQ KX7A WA sn: RVH041\n")
  expect_output("#1 QuorDAQ KX7A WA sn: RVH042\n")
  # the boards are listed in the order given, under the library's numbers,
  # with the serial given where the device's number is not it
  rvhost(${PLUGIN} --sim tpx3:RVH044 --sim mpx3:45 --sim tpx:RVH043 --no-log)
  if(NOT RC EQUAL 0)
    fail("three boards: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("devices: 3\n#1 QuorDAQ KX7A WA sn: RVH044\n[^#]*   serial    : RVH044 \\(the device's serial number: 0\\)\n"
                "[^#]*#0 QuorDAQ KR6 WA sn: 45\n[^#]*   serial    : 45\n[^#]*#2 Quorlen KL4: RVH043\n")
  # the multi-camera boards make one device, listed where the first was given
  rvhost(${PLUGIN} --sim kv5:1 --sim tpx3:RVH045 --sim kv5:2 --sim strip:RVH046 --no-log)
  if(NOT RC EQUAL 0)
    fail("multi-camera among others: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("devices: 3\n#[0-9] Quorlen KV5RJ\n[^#]*#[0-9] QuorDAQ KX7A WA sn: RVH045\n[^#]*#[0-9] Brastel1x7 sn: RVH046 A\n")
  # what the help says of the simulated boards' times and counts
  rvhost(--help)
  string(REGEX REPLACE "\n +" " " help "${OUT}")
  foreach(said
      "--time SECONDS [^\n]*the simulated boards keep it, but those of kinds tiled, tiled2 expose for a tenth of it, kj2, kr6a, old for a hundredth, kp7, tandreltpx2 for a thousandth, and the time of tandreltpx3, vesmar runs 1000 times faster"
      "kp7:SERIAL [^\n]*--sim-counts A: each exposure adds A \\+ \\(the pixel's index in its chip mod 7\\)"
      "tandreltpx3:SERIAL [^\n]*the camera's frames give the chip's clock itself, A ticks after the shutter opened \\(\\(clock at the opening \\+ A\\) mod 16384, not A\\)")
    if(NOT help MATCHES "${said}")
      fail("the help does not say \"${said}\":\n${OUT}")
    endif()
  endforeach()
  # the README says of the kinds' times and modes what the help says, which
  # rvhost makes from its list of kinds
  file(READ ${SOURCE}/README.md readme)
  string(REGEX REPLACE "[ \n]+" " " readme "${readme}")
  foreach(fact "the simulated boards keep it[^-]*[^- ]" "simulated boards of kinds [^;]*")
    if(NOT help MATCHES "(${fact})")
      fail("the help lacks \"${fact}\":\n${OUT}")
    endif()
    string(FIND "${readme}" "${CMAKE_MATCH_1}" at)
    if(at LESS 0)
      fail("README.md does not say what the help says: \"${CMAKE_MATCH_1}\"")
    endif()
  endforeach()
elseif(CASE STREQUAL "saves")
  # Only a regular file is replaced, by every save: a pipe, a link (dangling,
  # to /dev/null or to a file) and a folder are refused before anything is
  # done, and left as they were.
  execute_process(COMMAND mkfifo ${WORK}/fifo RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("mkfifo: ${rc}")
  endif()
  file(MAKE_DIRECTORY ${WORK}/folder)
  file(WRITE ${WORK}/target "keep")
  file(CREATE_LINK ${WORK}/missing ${WORK}/dangling SYMBOLIC)
  file(CREATE_LINK /dev/null ${WORK}/null SYMBOLIC)
  file(CREATE_LINK ${WORK}/target ${WORK}/link SYMBOLIC)
  # option and what it needs (separated by ",") | exit code; @ stands for the path
  set(saves
    "--sim,tpx3:RVH021,--sim-hits,10,--mode,dd,--time,0.05,--save-hits,@.t3pa|1"
    "--sim,kv5:RVH022,--param,FastAcq=1,--frames,2,--time,0.001,--save-qmf,@|1"
    "--sim,tiled:RVH023,--frames,2,--time,0.001,--save-raw,@|1"
    "--sim,tpx3:RVH024,--config-from-device,@,--replace-config|1"
    "--sim,tpx3:RVH025,--acquire,--time,0.01,--save-frames,@|4"
  )
  foreach(name fifo folder dangling null link)
    foreach(c ${saves})
      string(REPLACE "|" ";" parts "${c}")
      list(GET parts 0 args)
      list(GET parts 1 code)
      set(path ${WORK}/${name})
      if(args MATCHES "save-hits")
        # the hit file's own name ends in .t3pa: the link or pipe is made so
        file(REMOVE ${WORK}/${name}.t3pa)
        file(RENAME ${WORK}/${name} ${WORK}/${name}.t3pa)
      elseif(args MATCHES "save-frames")
        file(RENAME ${WORK}/${name} ${WORK}/${name}_0000_ToA.txt)
      endif()
      string(REPLACE "@" "${path}" args "${args}")
      string(REPLACE "," ";" args "${args}")
      rvhost(${PLUGIN} ${args} --no-log)
      if(args MATCHES "save-hits")
        file(RENAME ${WORK}/${name}.t3pa ${WORK}/${name})
      elseif(args MATCHES "save-frames")
        file(RENAME ${WORK}/${name}_0000_ToA.txt ${WORK}/${name})
      endif()
      if(NOT RC EQUAL code OR NOT OUT MATCHES "rvhost: --save-[a-z]+: [^\n]*${name}[^\n]* is not a regular file")
        if(NOT args MATCHES "config-from" OR NOT OUT MATCHES "rvhost: --config-from-device: [^\n]*${name}[^\n]* is not a regular file")
          fail("rvhost ${args}: exit code ${RC} (want ${code}):\n${OUT}")
        endif()
      endif()
    endforeach()
  endforeach()
  file(READ ${WORK}/target kept)
  file(GLOB left ${WORK}/*)
  if(NOT IS_DIRECTORY ${WORK}/folder OR NOT IS_SYMLINK ${WORK}/dangling OR NOT IS_SYMLINK ${WORK}/null
     OR NOT IS_SYMLINK ${WORK}/link OR NOT kept STREQUAL "keep" OR IS_DIRECTORY ${WORK}/fifo)
    fail("a path that is not a regular file was changed: ${left}")
  endif()
  file(GLOB left LIST_DIRECTORIES true ${WORK}/.rvhost-save-* ${WORK}/folder/*)
  if(left)
    fail("left behind: ${left}")
  endif()
  # a folder that does not exist is not made, nor one that takes no files
  # written into: refused before anything is done
  set(cases
    "--sim,tpx3:RVH027,--sim-hits,10,--mode,dd,--time,0.05,--save-hits,${WORK}/nodir/a/h.t3pa|1|--save-hits: [^\n]*/nodir/a/h.t3pa: the folder [^\n]*/nodir/a does not exist\n"
    # (a folder that exists is not said to be missing: its file system makes no files)
    "--sim,tpx3:RVH028,--sim-hits,10,--mode,dd,--time,0.05,--save-hits,/proc/h.t3pa|1|--save-hits: /proc/h.t3pa: cannot write into the folder /proc: its file system \\(proc\\) makes no new files \\(creating the save's work folder /proc/.rvhost-save-XXXXXX failed: "
    "--sim,tpx3:RVH029,--acquire,--time,0.01,--save-frames,${WORK}/nodir/f|1|--save-frames: [^\n]*/nodir/f: the folder [^\n]*/nodir does not exist\n"
    "--sim,kv5:RVH030,--param,FastAcq=1,--frames,2,--time,0.001,--save-qmf,${WORK}/nodir/s.qmf|1|--save-qmf: [^\n]*nodir/s.qmf: the folder"
    "--sim,tiled:RVH031,--frames,2,--time,0.001,--save-raw,${WORK}/nodir/r.raw|1|--save-raw: [^\n]*nodir/r.raw: the folder"
    "--sim,tpx3:RVH032,--config-from-device,${WORK}/nodir/c.bin|1|--config-from-device: [^\n]*nodir/c.bin: the folder"
  )
  expect_rows(${cases})
  if(EXISTS ${WORK}/nodir)
    fail("a folder was made")
  endif()
  # a regular file is replaced, and no work folder is left
  file(WRITE ${WORK}/h.t3pa "old")
  file(WRITE ${WORK}/h.t3pa.info "old")
  rvhost(${PLUGIN} --sim tpx3:RVH026 --sim-hits 10 --mode dd --time 0.05 --save-hits ${WORK}/h.t3pa --no-log)
  file(READ ${WORK}/h.t3pa hits LIMIT 5)
  file(GLOB left LIST_DIRECTORIES true ${WORK}/.rvhost-save-*)
  if(NOT RC EQUAL 0 OR NOT hits MATCHES "^Index" OR left)
    fail("h.t3pa: exit code ${RC}, begins \"${hits}\", left behind \"${left}\":\n${OUT}")
  endif()
  # A save that fails (here at a file size limit, as on a full disk) keeps
  # the file of before and leaves what it wrote beside it, named so.
  file(MAKE_DIRECTORY ${WORK}/full)
  file(WRITE ${WORK}/full/hits.t3p "earlier hits")
  execute_process(COMMAND sh -c "trap '' XFSZ; ulimit -f 2000 && exec \"$@\"" sh ${RVHOST} ${PLUGIN}
                          --sim tpx3:RVH033 --sim-hits 200000 --mode dd --time 0.5 --save-hits ${WORK}/full/hits.t3p --no-log
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE RC TIMEOUT 60)
  set(OUT "${out}${err}")
  file(READ ${WORK}/full/hits.t3p kept)
  set(partial 0)
  if(EXISTS ${WORK}/full/hits.t3p.partial)
    file(SIZE ${WORK}/full/hits.t3p.partial partial)
  endif()
  if(NOT RC EQUAL 4 OR NOT kept STREQUAL "earlier hits" OR partial LESS 16 OR OUT MATCHES "hits saved to")
    fail("a save at the file size limit: exit code ${RC}, the file holds \"${kept}\", ${partial} bytes left as "
         "hits.t3p.partial:\n${OUT}")
  endif()
  expect_output("rvhost: cannot save hits to [^\n]*/full/hits.t3p: File too large\n")
  expect_output("rvhost: --save-hits: [^\n]*/full/hits.t3p kept as it was; what the failed save left \\([0-9]+ bytes\\) is in [^\n]*/full/hits.t3p.partial\n")
  expect_no_work_folders(${WORK}/full "a failed save")
  # A hit file removed, cut short or changed while rvhost writes it is not
  # saved as if it were whole: the run fails saying so, the file of before
  # is kept, and no hit is counted that was not written.
  file(MAKE_DIRECTORY ${WORK}/meddle)
  foreach(row "rm|removed" "truncate|cut short[^\n]*: it holds 800000 bytes of the [0-9]+ written"
              "overwrite|changed[^\n]*: its bytes are not those written")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 action)
    list(GET row 1 said)
    file(WRITE ${WORK}/meddle/h.t3p "earlier hits")
    file(REMOVE ${WORK}/meddle/h.t3p.partial)
    # (the file is meddled with once the 100000 hits are all in it, written
    # by the save before: on a quiet machine they come within the first
    # second of the run's five, and a loaded one still brings them well
    # before its end)
    rvhost_meddle(${WORK}/meddle h.t3p 1600000 ${action} ${PLUGIN} --sim tpx3:RVH034 --sim-hits 100000 --mode dd
                  --time 5 --save-hits ${WORK}/meddle/h.t3p --no-log)
    file(READ ${WORK}/meddle/h.t3p kept)
    if(NOT RC EQUAL 4 OR NOT kept STREQUAL "earlier hits" OR OUT MATCHES "hits saved to|hits received")
      fail("${action} while saving: exit code ${RC}, the file holds \"${kept}\":\n${OUT}")
    endif()
    expect_output("rvhost: cannot save hits to [^\n]*/meddle/h.t3p: the hit file being written was ${said}")
    expect_no_work_folders(${WORK}/meddle ${action})
  endforeach()
elseif(CASE STREQUAL "config")
  # Settings bytes stored in a simulated board's flash and read back in one
  # run; a board with nothing stored refuses the load.
  string(REPEAT "settings 0123456789;" 150 text)
  file(WRITE ${WORK}/in.bin "${text}")
  rvhost(${PLUGIN} --sim tpx3:RVH006 --config-to-device ${WORK}/in.bin --config-from-device ${WORK}/out.bin --no-log)
  if(NOT RC EQUAL 0)
    fail("exit code ${RC}:\n${OUT}")
  endif()
  expect_output("config    : none stored\n")
  expect_output("config to device progress: 50%\n.*config to device progress: 100%\nconfig to device: 0 \\(3000 bytes\\)\n")
  expect_output("config in device: stored\nconfig from device: 0 \\(3000 bytes\\)\n")
  file(READ ${WORK}/out.bin back)
  if(NOT back STREQUAL text)
    fail("the bytes read back differ from those saved")
  endif()
  # an existing file is replaced only when asked
  rvhost(${PLUGIN} --sim tpx3:RVH006 --config-from-device ${WORK}/in.bin --no-log)
  file(READ ${WORK}/in.bin kept)
  if(NOT RC EQUAL 1 OR NOT kept STREQUAL text OR OUT MATCHES "config from device")
    fail("read-out over an existing file: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("rvhost: --config-from-device: [^\n]*in.bin exists \\(--replace-config replaces it\\)\n")
  # a board with nothing stored: said so, and no file written
  rvhost(${PLUGIN} --sim tpx3:RVH006 --config-from-device ${WORK}/none.bin --no-log)
  if(NOT RC EQUAL 1 OR EXISTS ${WORK}/none.bin OR OUT MATCHES "-1030")
    fail("load from an erased flash: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("rvhost: --config-from-device: device #0 holds no settings \\(none stored. [^\n]*none.bin not written\n")
elseif(CASE STREQUAL "tpx")
  # Timepix camera: normal frames of a chain of three chips, a burst and
  # sparse frames, each shown (and the sparse ones saved) frame by frame.
  rvhost(${PLUGIN} --sim tpx:RVH006 --sim-chips 3 --sim-counts 5 --frames 2 --time 0.02)
  if(NOT RC EQUAL 0)
    fail("normal: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("chip IDs  : A09-W0100, B09-W0101, C09-W0102\n")
  expect_output("frame 1: 768 x 256, 65536 non-zero pixels, sum 327680\n")
  file(MAKE_DIRECTORY ${WORK}/burst ${WORK}/sparse)
  rvhost(${PLUGIN} --sim tpx:RVH006 --sim-counts 5 --frames 3 --time 0.001 --param FastAcq=1
         --param BurstFrameCount=2 --save-frames ${WORK}/burst/b)
  if(NOT RC EQUAL 0)
    fail("burst: exit code ${RC}:\n${OUT}")
  endif()
  # every pixel of a burst frame holds the counts, none the board's record head
  expect_output("frame 3: 256 x 256, 65536 non-zero pixels, sum 327680\n")
  expect_output("frames received: 4 of 3\n +\\(a burst is read in whole batches of BurstFrameCount = 2 frames")
  file(STRINGS ${WORK}/burst/b_0003.txt rows)
  list(GET rows 0 first)
  list(GET rows 255 last)
  if(NOT first MATCHES "^5 5 5 5 5 " OR NOT last MATCHES " 5 5 5 5 5$")
    fail("b_0003.txt: first row \"${first}\", last row \"${last}\"")
  endif()
  # A burst past its first storage (1000 frames of 128 MiB): the frames that
  # come after the storage grew are received and saved too, each once.
  file(MAKE_DIRECTORY ${WORK}/long)
  rvhost(${PLUGIN} --sim tpx:RVH006 --sim-counts 3 --param FastAcq=1 --frames 1100 --time 0.001
         --save-frames ${WORK}/long/b --no-log)
  file(GLOB saved ${WORK}/long/b_*.txt)
  list(LENGTH saved n)
  file(REMOVE_RECURSE ${WORK}/long)
  if(NOT RC EQUAL 0 OR NOT n EQUAL 1200 OR OUT MATCHES "without frame|not received")
    fail("a burst of 1100 frames: exit code ${RC}, ${n} files saved (want 1200):\n${OUT}")
  endif()
  expect_output("frame 1000: 256 x 256, 65536 non-zero pixels, sum 196608\n   saved as [^\n]*b_1000.txt\n")
  expect_output("frame 1199: 256 x 256, 65536 non-zero pixels, sum 196608\n   saved as [^\n]*b_1199.txt\n")
  expect_output("frames received: 1200 of 1100\n")
  # A series of frames stopped during a frame's exposure: the frame is said
  # to be cut short, with the time it had, and so is its saved file; the
  # whole frame before it is not.
  file(MAKE_DIRECTORY ${WORK}/cut)
  rvhost_interrupt("frame 0:" 2 ${PLUGIN} --sim tpx:RVH006 --sim-counts 5 --frames 12 --time 5
                   --save-frames ${WORK}/cut/c --no-log)
  expect_cut_short(${WORK}/cut/c)
  rvhost(${PLUGIN} --sim tpx:RVH006 --sim-counts 5 --frames 3 --time 0.001 --mode sparse
         --param PixelBuffSize=8 --save-frames ${WORK}/sparse/s)
  if(NOT RC EQUAL 0)
    fail("sparse: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("frame 2: 256 x 256, 65536 non-zero pixels, sum 327680\n")
  if(NOT EXISTS ${WORK}/sparse/s_0002.txt)
    fail("no ${WORK}/sparse/s_0002.txt")
  endif()
elseif(CASE STREQUAL "quad")
  # The four-chip Timepix3 board: two chips, the bias set and sensed, a
  # frame of both chips saved, then hits with their chip.
  rvhost(${PLUGIN} --sim tpx3quad:RVHQ1 --sim-chip-mask 0x9 --bias 120 --sim-counts 1,2,3 --acquire --time 0.01
         --save-frames ${WORK}/q --no-log)
  if(NOT RC EQUAL 0)
    fail("frames: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("bias      : -500 .. 500 V\n")
  expect_output("bias 120 V: set, sensed 12[0-9.]* V")
  expect_output("frame 0: 512 x 256")
  file(GLOB saved ${WORK}/q_0000*.txt)
  if(NOT saved)
    fail("no frame files:\n${OUT}")
  endif()
  rvhost(${PLUGIN} --sim tpx3quad:RVHQ2 --sim-chip-mask 0x6 --sim-no-bias --sim-hits 500 --mode data-driven
         --time 0.2 --save-hits ${WORK}/q.t3pa --no-log)
  if(NOT RC EQUAL 0)
    fail("hits: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("bias      : 0 .. 0 V\n")
  expect_output("hits received: 1000\n")
  expect_output("\\(chip 1\\)")
  # a bias outside the module's range is refused before anything else
  rvhost(${PLUGIN} --sim tpx3quad:RVHQ1 --bias 900 --acquire --time 0.01 --no-log)
  if(NOT RC EQUAL 1 OR OUT MATCHES "frames received")
    fail("bias 900 V: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("rvhost: --bias 900 V is outside the range of device #0, -500 .. 500 V\n")
  expect_bias_follows(tpx3 mpx3 tpx2 tpx)
  # without the bias module the bias is refused, saying so
  rvhost(${PLUGIN} --sim tpx3quad:RVHQ3 --sim-no-bias --bias 20 --acquire --time 0.01 --no-log)
  if(NOT RC EQUAL 1 OR OUT MATCHES "acquisition on")
    fail("refused bias: exit code ${RC} (want 1):\n${OUT}")
  endif()
  expect_output("rvhost: --bias 20 V: device #0 has no bias module \\(its bias range is 0 .. 0 V\\)\n")
  # no device to set it on
  rvhost(${PLUGIN} --bias 20 --no-log)
  if(NOT RC EQUAL 1)
    fail("bias without a device: exit code ${RC} (want 1):\n${OUT}")
  endif()
  expect_output("rvhost: device number 0 out of range: the plug-in offers 0 device")
elseif(CASE STREQUAL "stop")
  # Ctrl-C on a busy hit stream: rvhost looks for it every 50 ms, however
  # busy it is with the blocks coming in, and stops the device; the run ends
  # with the hits that came, marked as stopped. How soon depends on the
  # machine's load: the bound is rvhost's own for a device to end after a
  # stop (30 s), and the time it took is logged.
  # (A ring of 200 MiB, a third of the default: less held in memory, and
  # still more than the host decodes in the second before Ctrl-C.)
  rvhost_interrupt("acquisition on" 1 ${PLUGIN} --sim tpx3:RVHS1 --sim-hits 100000000 --mode data-driven --time 10000
                   --param DDBuffSize=200 --no-log)
  if(NOT RC EQUAL 0 OR NOTICE_MS GREATER 30000
     OR NOT OUT MATCHES "stopping \\(Ctrl-C\\)\\.\\.\\.\n(.*\n)?hits received: [1-9][0-9]* \\(stopped\\)\nfirst hits")
    fail("Ctrl-C on a busy stream: exit code ${RC}, seen after ${NOTICE_MS} ms:\n${OUT}")
  endif()
  message(STATUS "Ctrl-C seen after ${NOTICE_MS} ms")
elseif(CASE STREQUAL "signals")
  # SIGTERM (a batch queue ending the job, `timeout`, `kill`) and SIGHUP stop
  # a saving run as Ctrl-C does: it ends with what came, saved whole under
  # the file's name, with the hits counted as they were written; no work
  # folder is left behind.
  file(MAKE_DIRECTORY ${WORK}/out)
  foreach(row "TERM|SIGTERM|t3p" "HUP|SIGHUP|t3pa")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 sig)
    list(GET row 1 name)
    list(GET row 2 ext)
    set(hits ${WORK}/out/hits.${ext})
    rvhost_signal(${sig} "acquisition on" 1 - ${PLUGIN} --sim tpx3:RVHG1 --sim-hits 50000 --mode dd --time 10000
                  --save-hits ${hits} --no-log)
    if(NOT RC EQUAL 0 OR NOT OUT MATCHES "stopping \\(${name}\\)\\.\\.\\.\n(.*\n)?hits received: ([0-9]+) \\(stopped\\)\n"
       OR NOT EXISTS ${hits})
      fail("${name} during a saving run: exit code ${RC}:\n${OUT}")
    endif()
    set(n ${CMAKE_MATCH_2})
    if(ext STREQUAL "t3p")
      file(SIZE ${hits} size)
      math(EXPR want "${n} * 16")
    else()
      file(STRINGS ${hits} lines)
      list(LENGTH lines size)
      math(EXPR want "${n} + 1")
    endif()
    if(NOT size EQUAL want)
      fail("${name}: ${hits} holds ${size} (bytes or lines; want ${want} for ${n} hits)")
    endif()
    expect_no_work_folders(${WORK}/out ${name})
  endforeach()
  # A second signal while the stopped run ends its save: rvhost ends at once
  # (or had already ended), and leaves no work folder either way.
  rvhost_signal(TERM "acquisition on" 1 "stopping (" ${PLUGIN} --sim tpx3:RVHG2 --sim-hits 50000 --mode dd
                --time 10000 --save-hits ${WORK}/out/again.t3p --no-log)
  if(NOT (RC EQUAL 0 OR (RC EQUAL 143 AND OUT MATCHES "rvhost: SIGTERM again: ending at once")))
    fail("second SIGTERM: exit code ${RC}:\n${OUT}")
  endif()
  expect_no_work_folders(${WORK}/out "second SIGTERM")
elseif(CASE STREQUAL "strip")
  # The seven-chip strip: its chips and microcontroller values are listed;
  # normal and TDI frames hold the simulated test pattern (row + 256 x chip).
  rvhost(${PLUGIN} --sim strip:RVH006 --params --no-log)
  if(NOT RC EQUAL 0)
    fail("listing: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("chip IDs  : A09-W1234, B09-W1234, C09-W1234, D09-W1234, E09-W1234, F09-W1234, G09-W1234\n")
  expect_output("CpuFirmware +  = StripCPU v1.4")
  expect_output("Temperature\\[C\\] +  = 31.5\n")
  foreach(mode normal tdi)
    set(extra)
    if(mode STREQUAL "tdi")
      set(extra --tdi)
    endif()
    file(MAKE_DIRECTORY ${WORK}/${mode})
    rvhost(${PLUGIN} --sim strip:RVH006 --frames 2 --time 0.02 ${extra} --save-frames ${WORK}/${mode}/f --no-log)
    if(NOT RC EQUAL 0)
      fail("${mode}: exit code ${RC}:\n${OUT}")
    endif()
    expect_output("frame 1: 1792 x 256, 458496 non-zero pixels, sum 410812416\n")
    expect_output("frames received: 2 of 2\n")
    file(STRINGS ${WORK}/${mode}/f_0001.txt rows)
    list(LENGTH rows n)
    if(NOT n EQUAL 256)
      fail("${mode}: f_0001.txt has ${n} rows")
    endif()
  endforeach()

elseif(CASE STREQUAL "kv5")
  # Three multi-camera boards make one device; a fast series is shown frame
  # by frame and saved as qmf.
  rvhost(${PLUGIN} --sim kv5:RVH101 --sim kv5:RVH102 --sim kv5:RVH103 --param FastAcq=1 --frames 4
         --time 0.001 --save-qmf ${WORK}/series.qmf --params)
  if(NOT RC EQUAL 0)
    fail("kv5: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("USB3Serial +  = RVH101 RVH102 RVH103\n")
  expect_output("frame 3: 768 x 256")
  expect_output("frames received: 4 of 4\n")
  expect_output("qmf: saved [^\n]*series.qmf, 4 frame\\(s\\) in the file\nqmf: reloaded frame 0: yes\n")
  # a single normal frame: the frame lastData makes for the save is released
  # (the sanitised build's leak check sees it otherwise)
  rvhost(${PLUGIN} --sim kv5:RVH104 --frames 1 --time 0.01 --save-qmf ${WORK}/normal.qmf --no-log)
  if(NOT RC EQUAL 0)
    fail("kv5 normal frame: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("qmf: saved [^\n]*normal.qmf, 1 frame")
  # a series of normal frames leaves only its last frame: refused before it runs
  rvhost(${PLUGIN} --sim kv5:RVH105 --frames 2 --time 0.01 --save-qmf ${WORK}/two.qmf --no-log)
  if(NOT RC EQUAL 1 OR EXISTS ${WORK}/two.qmf OR OUT MATCHES "acquisition on")
    fail("kv5 normal frames: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("rvhost: --save-qmf saves the multi-frame of a fast series \\(--param FastAcq=1\\): a series of 2 normal frames")
  # the multi-camera device senses no bias: said so, with no older failure's
  # text shown as its cause
  rvhost(${PLUGIN} --sim kv5:RVH106 --bias 50 --no-log)
  if(NOT RC EQUAL 0)
    fail("kv5 bias: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("bias 50 V: set; the device cannot sense it \\(-1\\): The multi-camera device has no bias sense[^\n]*\n")
elseif(CASE STREQUAL "oldfw")
  # The ovarin plug-in on simulated older-firmware Timepix boards. The
  # parallel board's fast series comes as compressed frame streams, shown
  # frame by frame and saved with their index; a second run replaces the
  # files of the first.
  set(streams ${WORK}/fast/series.bin)
  file(MAKE_DIRECTORY ${WORK}/fast)
  foreach(run 1 2)
    rvhost(${PLUGIN} --sim-ftdi km9:0031 --mode fast --frames 10 --time 0.01 --save-streams ${streams})
    if(NOT RC EQUAL 0)
      fail("fast run ${run}: exit code ${RC}:\n${OUT}")
    endif()
  endforeach()
  expect_output("chip IDs  : P00-W0031\n")
  expect_output("frame 0: 256 x 256, 65536 non-zero pixels, sum 458752\n")
  expect_output("frame 9: 256 x 256, 65536 non-zero pixels, sum 458752\nframes received: 10 of 10\n")
  expect_output("streams: saved [^\n]*series.bin and [^\n]*series.bin.idx, 10 frame\\(s\\) in the file\n")
  expect_output("streams: reloaded frame 9: yes\n")
  file(SIZE ${streams}.idx idx)
  file(READ ${streams} version LIMIT 1 HEX)
  if(NOT idx EQUAL 80 OR NOT version STREQUAL "01")
    fail("${streams}: index of ${idx} bytes (want 80), version byte ${version}")
  endif()
  file(GLOB leftovers ${WORK}/fast/.rvhost-save-*)
  if(leftovers)
    fail("work folders left behind: ${leftovers}")
  endif()
  # what is not a regular file is never replaced: a folder, a link (and the
  # file it points to), an index that is a folder
  file(MAKE_DIRECTORY ${WORK}/fast/dir.bin ${WORK}/fast/idxdir.bin.idx)
  file(WRITE ${WORK}/fast/target.bin "keep")
  file(CREATE_LINK ${WORK}/fast/target.bin ${WORK}/fast/link.bin SYMBOLIC)
  foreach(name dir.bin link.bin idxdir.bin)
    rvhost(${PLUGIN} --sim-ftdi km9:0031 --mode fast --frames 2 --time 0.01 --save-streams ${WORK}/fast/${name})
    if(NOT RC EQUAL 1 OR NOT OUT MATCHES "rvhost: --save-streams: [^\n]*${name}[^\n]* is not a regular file")
      fail("--save-streams to ${name}: exit code ${RC}:\n${OUT}")
    endif()
  endforeach()
  file(READ ${WORK}/fast/target.bin kept)
  if(NOT IS_DIRECTORY ${WORK}/fast/dir.bin OR NOT IS_SYMLINK ${WORK}/fast/link.bin OR NOT kept STREQUAL "keep"
     OR EXISTS ${WORK}/fast/idxdir.bin OR NOT IS_DIRECTORY ${WORK}/fast/idxdir.bin.idx)
    fail("a path that is not a regular file was changed")
  endif()
elseif(CASE STREQUAL "oldfw_frames")
  # frame by frame on the parallel board, and a chain of three chips on the serial one
  set(streams ${WORK}/fast/series.bin)
  rvhost(${PLUGIN} --sim-ftdi km9:0031 --frames 2 --time 0.01)
  if(NOT RC EQUAL 0)
    fail("km9 frames: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("frame 1: 256 x 256, 65536 non-zero pixels, sum 458752\nframes received: 2 of 2\n")
  rvhost(${PLUGIN} --sim-ftdi kh8:0032 --sim-chips 3 --frames 1 --time 0.01)
  if(NOT RC EQUAL 0)
    fail("kh8 frames: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("chip IDs  : A09-W0100, B09-W0101, C09-W0102\n")
  expect_output("frame 0: 768 x 256, 196608 non-zero pixels, sum 1376256\n")
  # the serial board has no fast mode; streams are saved only from one
  rvhost(${PLUGIN} --sim-ftdi kh8:0032 --mode fast)
  if(NOT RC EQUAL 1 OR NOT OUT MATCHES "rvhost: --mode fast needs a parallel older-firmware Timepix board")
    fail("kh8 --mode fast: exit code ${RC}:\n${OUT}")
  endif()
  rvhost(${PLUGIN} --sim-ftdi km9:0031 --save-streams ${streams})
  if(NOT RC EQUAL 1 OR NOT OUT MATCHES "rvhost: --save-streams is for --mode fast")
    fail("--save-streams without --mode fast: exit code ${RC}:\n${OUT}")
  endif()
elseif(CASE STREQUAL "oldfw_nochip")
  # a board reporting no chip, or more than a chain can hold: the device has no chip
  foreach(chips 0 17)
    rvhost(${PLUGIN} --sim-ftdi kh8:0033 --sim-chips ${chips} --frames 1 --time 0.01 --log)
    if(NOT RC EQUAL 4)
      fail("kh8 with ${chips} chips: exit code ${RC}:\n${OUT}")
    endif()
    expect_output("chip IDs  : \\(none\\)\n")
    expect_output("rvhost: cannot start the acquisition \\(1\\): Device not connected or no chip\n")
  endforeach()
  expect_output("Invalid chip count received \\(17\\)")
  # a chain of 11 to 16 chips, which the device takes, is more than the
  # simulated chain holds: refused before the open, as the help says
  foreach(chips 11 16)
    rvhost(${PLUGIN} --sim-ftdi kh8:0033 --sim-chips ${chips} --frames 1 --time 0.01)
    if(NOT RC EQUAL 1 OR OUT MATCHES "open: ")
      fail("kh8 with ${chips} chips: exit code ${RC} (want 1):\n${OUT}")
    endif()
    expect_output("rvhost: --sim-chips ${chips}: the simulated chain of a kh8 board holds 0 to 10 chips \\(a chain of 11 to 16, which the device would take, cannot be simulated\\). 17 to 255 make a board that reports more chips than a chain holds, which the device refuses\n")
  endforeach()
  rvhost(--help)
  string(REGEX REPLACE "\n +" " " help "${OUT}")
  if(NOT help MATCHES "kh8:SERIAL [^\n]*--sim-chips N chips \\(0-10, default 1. 17-255 a board that reports N chips, more than a chain holds, which the device refuses. 11-16 refused")
    fail("the help of kh8 does not say which chip counts it takes:\n${OUT}")
  endif()
elseif(CASE STREQUAL "ovarin_host")
  # The host around the ovarin plug-in: an empty data-driven run still saves
  # its (empty) hit file, ...
  foreach(ext t3pa t3p)
    rvhost(${PLUGIN} --sim kx7:RVH031 --sim-hits 0 --mode dd --time 0.05 --save-hits ${WORK}/empty.${ext} --no-log)
    if(NOT RC EQUAL 0 OR NOT EXISTS ${WORK}/empty.${ext})
      fail("empty run, ${ext}: exit code ${RC}:\n${OUT}")
    endif()
    expect_output("hits received: 0\nhits saved to ")
  endforeach()
  expect_bias_follows(kr6 kh2 kl4)
  # a serial holding "%s" is taken as it is, in a description made from it
  rvhost(${PLUGIN} --sim kr6:a%sb --sim kh8:%s --no-log)
  if(NOT RC EQUAL 0)
    fail("serials with %s: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("simulated FTDI device: Brastel Ovarin KR6B 01 sn: a%sb A\nsimulated FTDI device: Brastel Ovarin KH8A: %s\n")
  # Ctrl-C while the library opens (a silent board keeps it seconds in its
  # open): the library is closed before rvhost ends (the signal is sent a
  # second after rvhost said which plug-in it opens, however slowly it
  # started); the signal is acknowledged when it comes, and rvhost ends
  # after the open, without the listing
  rvhost_interrupt("plug-in: " 1 ${PLUGIN} --sim ftdi:1 --sim-desc "Brastel Ovarin KH2A: %s" --acquire --no-log)
  if(NOT RC EQUAL 130 OR NOT OUT MATCHES "rvhost: Ctrl-C seen: rvhost ends once the library has opened[^\n]*\n(.*\n)?open: [^\n]*\nclose: 0\n"
     OR OUT MATCHES "acquisition on|devices: ")
    fail("Ctrl-C during open: exit code ${RC}:\n${OUT}")
  endif()
  # a second Ctrl-C ends rvhost at once, in the middle of the open
  rvhost_signal(INT "plug-in: " 1 "rvhost: Ctrl-C seen" ${PLUGIN} --sim ftdi:1 --sim-desc "Brastel Ovarin KH2A: %s"
                --acquire --no-log)
  if(NOT RC EQUAL 130 OR NOT OUT MATCHES "rvhost: Ctrl-C again: ending at once" OR OUT MATCHES "open: ")
    fail("a second Ctrl-C during open: exit code ${RC}:\n${OUT}")
  endif()
elseif(CASE STREQUAL "usb_host")
  # The usb plug-in's Medipix2 USB interface: a series of frames stopped
  # during a frame's exposure says the frame was cut short.
  file(MAKE_DIRECTORY ${WORK}/cut)
  rvhost_interrupt("frame 0:" 2 ${PLUGIN} --sim usb:RVHU1 --frames 12 --time 5 --save-frames ${WORK}/cut/u --no-log)
  expect_cut_short(${WORK}/cut/u)
elseif(CASE STREQUAL "brastel_host")
  # The host around the brastel plug-in: the sensed bias of the tile, the
  # row and the Medipix3 board follows the setting.
  expect_bias_follows(kj2 kp7 kr6a)
  # --sim-counts 5: a tile's pixels count 5, a row's 5 + (index mod 7)
  foreach(row "kj2|327680" "kp7|524283")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 kind)
    list(GET row 1 sum)
    rvhost(${PLUGIN} --sim ${kind}:RVHB2 --sim-counts 5 --frames 1 --time 0.01 --no-log)
    if(NOT RC EQUAL 0 OR NOT OUT MATCHES "frame 0: 256 x 256, 65536 non-zero pixels, sum ${sum}\n")
      fail("${kind} --sim-counts 5: exit code ${RC} (want the sum ${sum}):\n${OUT}")
    endif()
  endforeach()
elseif(CASE STREQUAL "tandrel3")
  # Tandrel Timepix3 camera (PLUGIN is the tandrel plug-in): hits of a
  # data-driven run saved as text; a Vesmar's frames are 16 x 16 squares.
  set(hits ${WORK}/hits.t3pa)
  rvhost(${PLUGIN} --sim tandreltpx3:RVH010 --sim-hits 3000 --mode data-driven --time 0.2 --save-hits ${hits})
  if(NOT RC EQUAL 0)
    fail("data-driven run: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("hits received: 3000\n")
  expect_bias_follows(tandreltpx3 tandreltpx2 tandreltpx)
  expect_rows("--sim,tpx3:RVH014|1|kind tpx3 is for the kyz plug-in \\(libkyz.so\\)")
  # a run without hits saves a file without hits
  rvhost(${PLUGIN} --sim tandreltpx3:RVH012 --sim-hits 0 --mode data-driven --time 0.05 --save-hits ${WORK}/none.t3pa)
  if(NOT RC EQUAL 0 OR NOT EXISTS ${WORK}/none.t3pa)
    fail("empty run: exit code ${RC}:\n${OUT}")
  endif()
  file(STRINGS ${hits} lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 3001)
    fail("${hits}: ${n} lines")
  endif()
  # a run stopped by Ctrl-C says so
  rvhost_interrupt("acquisition on" 0.5 ${PLUGIN} --sim tandreltpx3:RVH013 --sim-hits 10000000 --mode data-driven --time 86400
                   --no-log)
  if(NOT RC EQUAL 0 OR NOT OUT MATCHES "stopping \\(Ctrl-C\\)\\.\\.\\.\n(.*\n)?hits received: [0-9]+ \\(stopped\\)\n")
    fail("Ctrl-C during a data-driven run: exit code ${RC}:\n${OUT}")
  endif()
  rvhost(${PLUGIN} --sim vesmar:RVH011 --sim-counts 3,2,1 --op-mode event --frames 2 --time 0.05
         --save-frames ${WORK}/ves)
  if(NOT RC EQUAL 0)
    fail("Vesmar frames: exit code ${RC}:\n${OUT}")
  endif()
  expect_output("frame 1: 16 x 16, 256 non-zero pixels")
  file(STRINGS ${WORK}/ves_0000_EventCount.txt rows)
  list(LENGTH rows n)
  list(GET rows 0 first)
  string(REPEAT " 512" 15 rest)
  if(NOT n EQUAL 16 OR NOT first STREQUAL "512${rest}")
    fail("ves_0000_EventCount.txt: ${n} rows, first \"${first}\"")
  endif()
elseif(CASE STREQUAL "simopts")
  # What follows SERIAL and the --sim-... options mean one thing on every
  # kind: a table of kind x option, refused (with the form that does the job
  # named) or taken. PLUGIN is kyz; the FTDI devices taken run their own plug-in.
  # arguments (separated by ",") | exit code | output (";" written as ".")
  set(cases
    # a field after SERIAL is named, and only the kind's own
    "--sim,kr6a:RVHS1:1|1|--sim kr6a:RVHS1:1: kind kr6a takes after SERIAL only the named field ladder=N \\(\"1\" has no name\\)\n"
    "--sim,usb:RVHS1:mpx2|1|kind usb takes after SERIAL only the named field chip=tpx.mpx2 \\(\"mpx2\""
    "--sim,fp:RVHS1:QuorDAQ KX7|1|kind fp takes after SERIAL only the named field deviceid=TEXT \\(\"QuorDAQ KX7\" has"
    "--sim,tpx:RVHS1:ladder=1|1|kind tpx takes after SERIAL only the named field deviceid=TEXT \\(not ladder=\\)"
    "--sim,kr6a:RVHS1:deviceid=X|1|kind kr6a takes after SERIAL only the named field ladder=N \\(not deviceid=\\)"
    "--sim,kx7:RVHS1:deviceid=02|1|kind kx7 takes no field after SERIAL \\(not deviceid=\\). its FTDI description is --sim-desc TEXT"
    "--sim,kr6:RVHS1:Brastel Ovarin KR6B 01 sn: 1 A|1|kind kr6 takes no field after SERIAL [^\n]*. its FTDI description is --sim-desc TEXT \\(%s stands for SERIAL\\)"
    "--sim,tandreltpx3:RVHS1:Tandrel KX7: 1|1|kind tandreltpx3 takes no field after SERIAL"
    "--sim,ftdi:Brastel Ovarin KH2A: 1|1|kind ftdi takes no field after SERIAL"
    "--sim,strip:RVHS1:deviceid=|1|--sim strip:RVHS1:deviceid=: deviceid= wants a value"
    "--sim,kr6a:RVHS1:ladder=x|1|ladder= wants a whole number from 0 to 255, got \"x\""
    "--sim,usb:RVHS1:chip=tpx3|1|--sim usb:RVHS1:chip=tpx3: chip= is tpx or mpx2, got \"tpx3\""
    # the description is an FTDI device's only
    "--sim,tpx3:RVHS1,--sim-desc,X %s|1|--sim-desc is the description of a simulated FTDI device \\(a FrontPanel board's device ID is --sim KIND:SERIAL:deviceid=TEXT\\)"
    # counts and masks: each option one of them, the other named
    "--sim,tiled2:RVHS1,--sim-chips,5|1|--sim-chips N is a count of chips[^\n]*. for tpx3quad, tiled, tiled2 their chip positions as a bit mask are --sim-chip-mask MASK\n"
    "--sim,tpx3quad:RVHS1,--sim-chips,0x9|1|--sim-chips N is a count. a bit mask \\(\"0x9\"\\) is --sim-chip-mask MASK\n"
    "--sim,tpx:RVHS1,--sim-chip-mask,3|1|--sim-chip-mask MASK is the chip positions of a board [^\n]*. for tpx, kv5, [^\n]* their chip count is --sim-chips N\n"
    "--sim,kp7:RVHS1,--sim-channels,37|1|--sim-channels N is a count of channels \\(--sim KIND:SERIAL of kind kr6a\\). for kp7 their channels as a bit mask are --sim-channel-mask MASK\n"
    "--sim,kr6a:RVHS1,--sim-channel-mask,3|1|--sim-channel-mask MASK is the channels carrying chips[^\n]*. for kr6a their channel count is --sim-channels N\n"
    "--sim,kp7:RVHS1,--sim-channel-mask,0x80|1|--sim-channel-mask wants a bit mask from 0 to 127"
    "--sim,tiled:RVHS1,--sim-chip-mask,0x0x1|1|--sim-chip-mask wants a bit mask [^\n]*, got \"0x0x1\""
    "--sim,kr6a:RVHS1,--sim-chips,3|1|--sim-chips: brastel Medipix3 boards carry 1 or 2 chips on each channel"
    "--sim,tiled:RVHS1,--sim-chip-mask,0x2000|1|--sim-chip-mask: tiled boards take a mask of the bits 0x1F1F"
    "--sim,tpx3:RVHS1,--sim-modules,2|1|--sim-modules needs a simulated board of modules \\(--sim KIND:SERIAL of kind kj2, old\\)"
    "--sim,kj2:RVHS1,--sim-modules,0|1|--sim-modules wants a whole number from 1 to 5, got \"0\""
    # the new forms
    "--sim,tpx3:RVHS2:deviceid=QuorDAQ Test: 7|0|\n#0 QuorDAQ Test: 7\n   interface : QuorDAQ\n   serial    : 7\n"
    "@brastel,--sim,kr6a:RVHS3:ladder=04|0|simulated FTDI device: Brastel Brastel KR6A 4 sn: RVHS3 A\n"
    "@usb,--sim,usb:RVHS4:chip=mpx2|0|simulated FTDI device: Medipix2 USB: RVHS4 \\(Medipix2 chip\\)\n"
    "@ovarin,--sim,kr6:RVHS5,--sim,ftdi:RVHS6,--sim-desc,Brastel Ovarin KR6B 02 sn: %s B|0|simulated FTDI device: Brastel Ovarin KR6B 02 sn: RVHS5 B\nsimulated FTDI device: Brastel Ovarin KR6B 02 sn: RVHS6 B\n"
    "@usb,--sim,ftdi:RVHS7|0|simulated FTDI device: RVHS7\n"
    "@brastel,--sim,kp7:RVHS8,--sim-channel-mask,0x25|0|simulated FTDI device: Brastel Brastel KP7A sn: RVHS8 A\n"
    "--sim,tpx3quad:RVHS9,--sim-chip-mask,9|0|devices: 1\n"
    # a kind the plug-in does not take: the plug-in that does is named
    "--sim,kx7:RVHS10|1|--sim kx7:RVHS10: kind kx7 is for the ovarin plug-in \\(libovarin.so\\). [^\n]*libkyz.so does not take it\n"
    "--sim,tpx3:RVHS11,--sim,usb:RVHS12|1|kind usb is for the usb plug-in \\(libhwusb.so\\)"
    "--sim,ftdi:RVHS13|1|kind ftdi is for any FTDI plug-in"
    # what a board cannot do is refused before the open, naming the kinds that do it
    "@ovarin,--sim,kl4:RVHS20,--sim-counts,4,--mode,compressed|1|--sim-counts with --mode sparse: the sparse frames of kind kl4 carry hits of the board's own"
    "@tandrel,--sim,vesmar:RVHS21,--mode,dd|1|--mode data-driven is for the boards of kinds tpx3, tpx3cam, tpx3new, tpx3quad, kx7, tandreltpx3. vesmar does not take it\n"
    "--sim,tpx3:RVHS22,--sim,tpx:RVHS23,--tdi|1|--tdi \\(TDI frames\\) is for the boards of kinds tiled, tiled2, strip, kp7, kr6a. tpx3, tpx do not take it\n"
    # the same FTDI board twice is refused as a FrontPanel board is
    "@ovarin,--sim,kx7:RVHS24,--sim,kx7:RVHS24|1|board serial \"RVHS24\" given twice\n"
    # the older interface is given the settings its listing needs
    "@brastel,--sim,old:RVHS25|0|devices: 1\n#0 "
  )
  # --tdi and --mode sparse on each kind that has no such mode
  foreach(row kyz:tpx kyz:kv5 kyz:tpx2 kyz:mpx3 ovarin:kr6 ovarin:kh2 ovarin:kl4 ovarin:kh8 ovarin:km9 brastel:kj2
              tandrel:tandreltpx tandrel:tandreltpx2 usb:usb)
    string(REPLACE ":" ";" row ${row})
    list(GET row 0 lib)
    list(GET row 1 kind)
    set(at "@${lib},")
    if(lib STREQUAL "kyz")
      set(at "")
    endif()
    list(APPEND cases "${at}--sim,${kind}:RVHS26,--tdi|1|--tdi \\(TDI frames\\) is for the boards of kinds tiled, tiled2, strip, kp7, kr6a. ${kind} does not take it\n")
  endforeach()
  foreach(row ovarin:kh2 ovarin:kh8 tandrel:tandreltpx usb:usb)
    string(REPLACE ":" ";" row ${row})
    list(GET row 0 lib)
    list(GET row 1 kind)
    list(APPEND cases "@${lib},--sim,${kind}:RVHS27,--mode,sparse|1|--mode sparse \\(compressed\\) is for the boards of kinds tpx, kl4. ${kind} does not take it\n")
  endforeach()
  expect_rows(${cases})
elseif(CASE STREQUAL "readme")
  # The README as a user reads it (SOURCE is the source folder): every cache
  # option in its table, the examples' files saved under build/, nothing of
  # "this machine".
  file(READ ${SOURCE}/README.md readme)
  file(GLOB cmake_files ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake/*.cmake)
  foreach(f ${cmake_files})
    file(STRINGS ${f} lines REGEX "^ *(option\\(RV_|set\\(RV_[A-Z_]+ .* CACHE )")
    foreach(line ${lines})
      string(REGEX MATCH "RV_[A-Z_]+" name "${line}")
      if(NOT readme MATCHES "\n\\| `${name}` ")
        fail("README.md: the build options table lacks ${name} (${f})")
      endif()
    endforeach()
  endforeach()
  # the example lines (with their continuation lines) of rvhost
  string(REGEX MATCHALL "\nbuild/tools/rvhost [^\n\\\\]*(\\\\\n[^\n\\\\]*)*" examples "${readme}")
  list(LENGTH examples n)
  if(n LESS 5)
    fail("README.md: ${n} rvhost examples found")
  endif()
  foreach(e ${examples})
    string(REGEX MATCHALL "--(save-[a-z]+|config-from-device) [^ \n]+" saves "${e}")
    foreach(save ${saves})
      if(NOT save MATCHES " build/")
        fail("README.md: an example saves outside build/ (${save}):${e}")
      endif()
    endforeach()
  endforeach()
  if(readme MATCHES "this machine")
    fail("README.md speaks of \"this machine\"")
  endif()
else()
  fail("unknown CASE ${CASE}")
endif()
