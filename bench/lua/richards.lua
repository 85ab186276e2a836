-- The classic operating-system scheduler simulation: many small method calls.
local I_IDLE, I_WORK, I_HANDLERA, I_HANDLERB, I_DEVA, I_DEVB = 1, 2, 3, 4, 5, 6
local K_DEV, K_WORK, BUFSIZE = 1000, 1001, 4

local Packet = {}; Packet.__index = Packet
function Packet.new(link, ident, kind)
  return setmetatable({link = link, ident = ident, kind = kind, datum = 0, data = {0, 0, 0, 0}}, Packet)
end
function Packet:append_to(lst)
  self.link = nil
  if lst == nil then return self end
  local p = lst
  while p.link ~= nil do p = p.link end
  p.link = self
  return lst
end

local Task = {}; Task.__index = Task
local function task_init(self, sched, ident, prio, wkq, state)
  self.sched, self.ident, self.prio, self.input = sched, ident, prio, wkq
  self.packet_pending = wkq ~= nil
  self.waiting = state == 1
  self.held = false
  self.link = sched.tasks
  sched.tasks = self
  sched.table[ident] = self
end
function Task:is_held_or_waiting() return self.held or (not self.packet_pending and self.waiting) end
function Task:add_packet(p, old)
  if self.input == nil then
    self.input = p; self.packet_pending = true
    if self.prio > old.prio then return self end
  else
    self.input = p:append_to(self.input)
  end
  return old
end
function Task:run_task()
  local msg
  if self.waiting and self.packet_pending then
    msg = self.input
    self.input = msg.link
    self.packet_pending = self.input ~= nil
    self.waiting = false
  end
  return self:fn(msg)
end
local function subclass() local c = setmetatable({}, {__index = Task}); c.__index = c; return c end

local IdleTask = subclass()
function IdleTask.new(s, ident, prio, wkq, state, v1, count)
  local t = setmetatable({}, IdleTask); task_init(t, s, ident, prio, wkq, state)
  t.v1, t.count = v1, count; return t
end
function IdleTask:fn(pkt)
  local s = self.sched
  self.count = self.count - 1
  if self.count == 0 then return s:hold_self() end
  if self.v1 & 1 == 0 then self.v1 = self.v1 >> 1; return s:release(I_DEVA) end
  self.v1 = (self.v1 >> 1) ~ 0xD008
  return s:release(I_DEVB)
end

local WorkTask = subclass()
function WorkTask.new(s, ident, prio, wkq, state)
  local t = setmetatable({}, WorkTask); task_init(t, s, ident, prio, wkq, state)
  t.dest, t.count = I_HANDLERA, 0; return t
end
function WorkTask:fn(pkt)
  local s = self.sched
  if pkt == nil then return s:wait() end
  if self.dest == I_HANDLERA then self.dest = I_HANDLERB else self.dest = I_HANDLERA end
  pkt.ident = self.dest; pkt.datum = 0
  for i = 1, BUFSIZE do
    self.count = self.count + 1
    if self.count > 26 then self.count = 1 end
    pkt.data[i] = 64 + self.count
  end
  return s:queue(pkt)
end

local HandlerTask = subclass()
function HandlerTask.new(s, ident, prio, wkq, state)
  local t = setmetatable({}, HandlerTask); task_init(t, s, ident, prio, wkq, state); return t
end
function HandlerTask:fn(pkt)
  local s = self.sched
  if pkt ~= nil then
    if pkt.kind == K_WORK then self.work_in = pkt:append_to(self.work_in)
    else self.dev_in = pkt:append_to(self.dev_in) end
  end
  if self.work_in ~= nil then
    local w = self.work_in
    local count = w.datum
    if count < BUFSIZE then
      if self.dev_in ~= nil then
        local d = self.dev_in
        self.dev_in = d.link
        d.datum = w.data[count + 1]
        w.datum = count + 1
        return s:queue(d)
      end
    else
      self.work_in = w.link
      return s:queue(w)
    end
  end
  return s:wait()
end

local DeviceTask = subclass()
function DeviceTask.new(s, ident, prio, wkq, state)
  local t = setmetatable({}, DeviceTask); task_init(t, s, ident, prio, wkq, state); return t
end
function DeviceTask:fn(pkt)
  local s = self.sched
  if pkt == nil then
    local p = self.pending
    if p == nil then return s:wait() end
    self.pending = nil
    return s:queue(p)
  end
  self.pending = pkt
  return s:hold_self()
end

local Scheduler = {}; Scheduler.__index = Scheduler
function Scheduler.new() return setmetatable({table = {}, queue_count = 0, hold_count = 0}, Scheduler) end
function Scheduler:schedule()
  local t = self.tasks
  while t ~= nil do
    if t:is_held_or_waiting() then t = t.link
    else self.current = t; t = t:run_task() end
  end
end
function Scheduler:release(ident)
  local t = self.table[ident]
  t.held = false
  if t.prio > self.current.prio then return t end
  return self.current
end
function Scheduler:hold_self()
  self.hold_count = self.hold_count + 1
  self.current.held = true
  return self.current.link
end
function Scheduler:wait() self.current.waiting = true; return self.current end
function Scheduler:queue(pkt)
  local t = self.table[pkt.ident]
  self.queue_count = self.queue_count + 1
  pkt.link = nil
  pkt.ident = self.current.ident
  return t:add_packet(pkt, self.current)
end

local function run()
  local s = Scheduler.new()
  IdleTask.new(s, I_IDLE, 1, nil, 0, 1, 10000)
  local wkq = Packet.new(nil, 0, K_WORK); wkq = Packet.new(wkq, 0, K_WORK)
  WorkTask.new(s, I_WORK, 1000, wkq, 1)
  wkq = Packet.new(nil, I_DEVA, K_DEV); wkq = Packet.new(wkq, I_DEVA, K_DEV); wkq = Packet.new(wkq, I_DEVA, K_DEV)
  HandlerTask.new(s, I_HANDLERA, 2000, wkq, 1)
  wkq = Packet.new(nil, I_DEVB, K_DEV); wkq = Packet.new(wkq, I_DEVB, K_DEV); wkq = Packet.new(wkq, I_DEVB, K_DEV)
  HandlerTask.new(s, I_HANDLERB, 3000, wkq, 1)
  DeviceTask.new(s, I_DEVA, 4000, nil, 0)
  DeviceTask.new(s, I_DEVB, 5000, nil, 0)
  s:schedule()
  return s.queue_count, s.hold_count
end
local q, h
for _ = 1, 10 do q, h = run() end
print(string.format("(%d, %d)", q, h))
