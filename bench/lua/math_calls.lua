local function main()
  local sqrt, sin, exp = math.sqrt, math.sin, math.exp
  local total = 0.0
  local i = 0
  while i < 10000000 do
    local x = i * 1e-7
    total = total + (sqrt(x) + sin(x) + exp(x))
    i = i + 1
  end
  print(string.format("%.6f", total))
end
main()
