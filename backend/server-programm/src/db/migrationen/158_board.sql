-- Indexes for the dashboard: chats of an agent, the answers running now, and
-- the rounds of a team run.
CREATE INDEX IF NOT EXISTS idx_chats_agent ON chats(agent_id);
CREATE INDEX IF NOT EXISTS idx_nachrichten_laeuft ON nachrichten(zustand) WHERE zustand = 'laeuft';
CREATE INDEX IF NOT EXISTS idx_modell_runden_lauf ON modell_runden(rollenlauf_id);
