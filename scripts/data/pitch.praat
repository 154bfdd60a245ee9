# Autocorrelation pitch of each listed sound on velmor's frame grid.
# Argument: a text file whose lines read "<sound file> <output file>".
# Output: one line per frame f (f = 0 .. samples/200 - 1 at 20 kHz) holding
# the pitch lag in samples at the centre of the frame's window, time
# (200 f + 200) / 20000 s, or 0 where the frame is unvoiced.
form Pitch on the frame grid
  sentence List list.txt
endform
strings = Read Strings from raw text file: list$
n = Get number of strings
for i to n
  selectObject: strings
  line$ = Get string: i
  sp = index(line$, " ")
  in$ = left$(line$, sp - 1)
  out$ = mid$(line$, sp + 1, 10000)
  snd = Read from file: in$
  fs = Get sampling frequency
  ns = Get number of samples
  nf = floor(ns / (fs / 100))
  pitch = To Pitch (ac): 0.01, 70, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 400
  text$ = ""
  for f from 0 to nf - 1
    t = (f + 1) / 100
    v = Get value at time: t, "Hertz", "linear"
    if v = undefined
      text$ = text$ + "0" + newline$
    else
      text$ = text$ + fixed$(fs / v, 2) + newline$
    endif
  endfor
  writeFile: out$, text$
  removeObject: snd, pitch
endfor
