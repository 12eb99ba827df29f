// Starts what the client tests talk to: the fake upstream (build/bin/fake-upstream) and the real
// quirevo binary on ports the system picks, each with its own data directory.
import {
  startServer,
  startUpstream as startSharedUpstream,
  tempFolder,
} from '../support/processes.mjs';

// The shared fake upstream, plus answers(): the requests that carried a conversation.
export async function startUpstream() {
  const upstream = await startSharedUpstream();
  return {
    ...upstream,
    // The requests that carried a conversation (not the pipeline's own prompts).
    async answers() {
      const internal = ['文本分片助手', '关键词提取助手', '文档检索助手'];
      return (await this.requests()).filter((r) => {
        const messages = r.body?.messages ?? [];
        const system = messages.find((m) => m.role === 'system')?.content ?? '';
        const user = messages.find((m) => m.role === 'user')?.content ?? '';
        return !internal.some((w) => String(system).includes(w)) &&
          !String(user).startsWith('请用50-150字概括') && !String(user).startsWith('你是一个文档摘要助手');
      });
    },
  };
}

// A folder of the user's files and the server's data directory, removed by remove().
export function workspace() {
  return tempFolder('quirevo-clients-');
}

export { startServer };
