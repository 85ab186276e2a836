local function main()
  local words, seed = {}, 2024
  for i = 1, 2000000 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    words[#words + 1] = string.format("w%d", seed % 50000)
  end
  local text = table.concat(words, " ")
  local parts = {}
  for w in string.gmatch(text, "[^ ]+") do parts[#parts + 1] = w end
  local counts, n = {}, 0
  for _, w in ipairs(parts) do
    local c = counts[w]
    if c == nil then n = n + 1; c = 0 end
    counts[w] = c + 1
  end
  local best = 0
  for _, c in pairs(counts) do if c > best then best = c end end
  print(#parts, n, best, #text)
end
main()
