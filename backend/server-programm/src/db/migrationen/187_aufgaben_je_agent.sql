-- The tasks of one agent: dispatch, the agent's state and its task list read them by agent_id.
CREATE INDEX IF NOT EXISTS idx_aufgaben_agent ON aufgaben(agent_id, zustand);
