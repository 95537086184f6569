// The page's lint: the rules of React hooks (a hook called conditionally, or an effect or callback
// that leaves out what it uses, fails the build as a type error does). Only the page's sources.
import tsParser from '@typescript-eslint/parser';
import reactHooks from 'eslint-plugin-react-hooks';

// Icons come through lib/icons, which names them in Chinese or hides them; so do the icons antd's
// own components draw, through lib/antd (and toasts through lib/toast).
const ICONS = { name: '@ant-design/icons', message: 'Import icons from lib/icons.' };
const DRAWS_ICONS = ['Alert', 'Button', 'Input', 'InputNumber', 'Modal', 'Progress', 'Result', 'Steps', 'Switch', 'message'];
const ANTD = { name: 'antd', importNames: DRAWS_ICONS, message: 'Import it from lib/antd (toasts: lib/toast).' };
const restrict = (...paths) => ({ 'no-restricted-imports': ['error', { paths }] });

export default [
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { 'react-hooks': reactHooks },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      ...restrict(ICONS, ANTD),
    },
  },
  { files: ['src/lib/icons.tsx'], rules: restrict(ANTD) },
  { files: ['src/lib/antd.tsx', 'src/lib/toast.ts'], rules: restrict(ICONS) },
];
