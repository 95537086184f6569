// Placeholder until the page lands.
import type { PageKey } from '../shell/pages';

export default function LogsPage(_props: { navigate: (page: PageKey) => void }) {
  return <div data-testid="page-logs" />;
}
