local function main()
  local words, seed = {}, 12345
  for i = 1, 200000 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    words[#words + 1] = "w" .. tostring(seed % 5000)
  end
  local text = table.concat(words, " ")
  local total = 0
  for _ = 1, 5 do
    local parts = {}
    for w in string.gmatch(text, "[^ ]+") do parts[#parts + 1] = w end
    total = total + #parts
    local joined = table.concat(parts, ",")
    local replaced, n = string.gsub(joined, "w1", "W1")
    total = total + n
    total = total + (string.find(replaced, "w4999", 1, true) - 1)
  end
  print(total, #text)
end
main()
